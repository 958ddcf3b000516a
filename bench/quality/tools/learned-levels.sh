#!/bin/sh
# Bookmarks a PDF as offline.sh does, with the heading levels the learned level model gives
# in place of the rule steps' (train/levels.py), to compare the two with the harness.
#
#     learned-levels.sh BUILD_DIR MODEL.json INPUT.pdf OUTPUT.pdf
#     python3 bench/quality/evaluate.py --tool "bench/quality/tools/learned-levels.sh build train/cache/level-model.json {input} {output}"
set -e
if [ $# -ne 4 ]; then
    echo "usage: learned-levels.sh BUILD_DIR MODEL.json INPUT.pdf OUTPUT.pdf" >&2
    exit 2
fi
here=$(dirname "$0")
bin="$1/bin"
out_dir=$(dirname "$4")
ndc="$out_dir/offline-ndc.json"
formatting="$out_dir/offline-formatting.json"
features="$out_dir/offline-features.tsv"
"$bin/ai-service" recognize "$3" --ndc "$ndc" --formatting "$formatting" ${OFFLINE_THREADS:+--threads "$OFFLINE_THREADS"}
"$bin/ai-service" features "$3" --out "$features" ${OFFLINE_THREADS:+--threads "$OFFLINE_THREADS"}
python3 "$here/../../../train/levels.py" relevel "$2" "$ndc" "$formatting" "$features" \
    ${LEVEL_MARGIN:+--margin "$LEVEL_MARGIN"} ${LEVEL_ALONE:+--alone} ${LEVEL_TAGS_DECIDE:+--tags-decide}
"$bin/pdf-ai-bookmark" apply "$3" "$ndc" "$formatting" -o "$4"
