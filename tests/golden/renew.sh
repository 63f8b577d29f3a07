#!/usr/bin/env bash
# Rewrites the stored transcripts and report files from a built program:
#   tests/golden/renew.sh [path/to/knotwise]     (default build/release/knotwise)
# Every case of cases.txt runs in a fresh folder, with its data file copied to data/; its
# standard output goes to transcript.txt and every file it writes is copied beside it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=$(realpath "${1:-$root/build/release/knotwise}")
grep -v '^#' "$here/cases.txt" | while IFS='|' read -r name data out answers; do
    name=$(echo $name); data=$(echo $data); out=$(echo $out)
    work=$(mktemp -d)
    # The data file goes by data/NAME, the name the model file then records.
    mkdir "$work/data" && cp "$root/$data" "$work/data/"
    (cd "$work" && echo $answers | tr ' ' '\n' | "$bin" "data/$(basename "$data")" "$out" > transcript.txt)
    rm -rf "${here:?}/$name" && mkdir -p "$here/$name"
    find "$work" -maxdepth 1 -type f -exec cp {} "$here/$name/" \;
    rm -rf "$work"
    echo "renewed $name: $(ls "$here/$name" | tr '\n' ' ')"
done
