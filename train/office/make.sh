#!/bin/bash
# make.sh [OUTDIR] [TSV] [-j N] [--force] [--limit N]
# Builds the office/web training corpus: a few hundred PDFs made from real documents that Debian packages install,
# with the converters people use (LibreOffice Writer, headless Chromium, groff, asciidoctor, pandoc) in house styles
# drawn per document, each with the outline of its headings. OUTDIR defaults to /work/office-train; TSV (the list of
# the PDFs in the columns of the corpora lists, with absolute paths) defaults to OUTDIR/office-train.tsv and is
# rewritten atomically as the PDFs come in. Idempotent: installs only the Debian packages that are missing and keeps
# the PDFs that exist (--force rebuilds them); the same packages give the same documents in the same styles.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
OUT=/work/office-train; TSV=; ARGS=()
pos=0
while [ $# -gt 0 ]; do
  case "$1" in
    -j|--limit|--only) ARGS+=("$1" "$2"); shift 2 ;;
    --force) ARGS+=(--force); shift ;;
    *) if [ $pos = 0 ]; then OUT=$1; else TSV=$1; fi; pos=$((pos + 1)); shift ;;
  esac
done
OUT=$(realpath -m "$OUT")
[ -n "$TSV" ] || TSV=$OUT/office-train.tsv
TSV=$(realpath -m "$TSV")

# converters, the faces the house styles name, and the Python modules of the build and check tools
TOOLS="libreoffice-writer-nogui chromium pandoc groff ghostscript asciidoctor ruby-asciidoctor-pdf
  fonts-urw-base35 fonts-liberation2 fonts-noto-core fonts-noto-cjk fonts-crosextra-carlito
  fonts-crosextra-caladea fonts-dejavu-core fonts-dejavu-extra fonts-open-sans python3-fitz poppler-utils"
# the packages whose documents the corpus is made of (and only these)
SOURCES="docutils-doc doxygen-doc zsh-doc exim4-doc-html bind9-doc mutt openjdk-17-doc debian-policy apt-doc
  python-requests-doc librsvg2-doc libglib2.0-doc libgtk-3-doc ansible-core pandoc-data
  debian-policy-ja manpages-ja manpages-zh"
missing=()
for p in $TOOLS $SOURCES; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=1800 "${missing[@]}"
fi
# the man pages are part of the sources: dpkg must not have been told to leave them out
[ -f /usr/share/man/man1/mutt.1.gz ] || { echo "mutt.1.gz is missing: dpkg path-exclude for /usr/share/man?"; exit 1; }

mkdir -p "$OUT"
exec /usr/bin/python3 "$HERE/tools/build.py" "$OUT" "$TSV" "${ARGS[@]}"
