#!/bin/sh
# Bookmarks a PDF without a copilot channel: the service's offline recognition, then the
# command-line host's generator and saver.
#
#     offline.sh BUILD_DIR INPUT.pdf OUTPUT.pdf
#     python3 bench/quality/evaluate.py --tool "bench/quality/tools/offline.sh build-x {input} {output}"
set -e
if [ $# -ne 3 ]; then
    echo "usage: offline.sh BUILD_DIR INPUT.pdf OUTPUT.pdf" >&2
    exit 2
fi
bin="$1/bin"
out_dir=$(dirname "$3")
ndc="$out_dir/offline-ndc.json"
formatting="$out_dir/offline-formatting.json"
"$bin/ai-service" recognize "$2" --ndc "$ndc" --formatting "$formatting" ${OFFLINE_THREADS:+--threads "$OFFLINE_THREADS"}
"$bin/pdf-ai-bookmark" apply "$2" "$ndc" "$formatting" -o "$3"
