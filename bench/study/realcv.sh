#!/usr/bin/env bash
# Runs realcv.R on the eight real data sets with the given fold seeds (at most JOBS, default 6,
# at a time, under nice) into OUTDIR/DATA-REPEAT-TAG.csv; realsum.R prints the table.
#   bench/study/realcv.sh OUTDIR TAG METHODS "REPEATS"
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1 tag=$2 methods=$3 repeats=$4
mkdir -p "$out"
for rep in $repeats; do
    for data in MathAchieve Spruce Orthodont Oxboys BodyWeight sleepstudy Indometh Theoph; do
        echo "$data $rep"
    done
done | xargs -P "${JOBS:-6}" -n 2 sh -c \
    'nice Rscript "$0/realcv.R" "$4" "$5" "$1/$4-$5-$2.csv" "$3" 2>>"$1/errors.log" || echo "failed: $4 $5 $2" >&2' \
    "$here" "$out" "$tag" "$methods"
