#!/usr/bin/env bash
# Runs the widened mean-function study: every kind of wide.R with the given seeds, each data
# set in its own `Rscript wide.R KIND SEED OUT.csv METHODS` (at most JOBS, default 6, at a
# time, under nice), into OUTDIR/KIND-SEED-TAG.csv. The data set depends on kind and seed only,
# so knotwise's option sets can be run apart from the peers (another TAG) and summarised with
# them.
#   bench/study/wide.sh OUTDIR TAG METHODS "SEEDS" [KINDS]
# e.g. bench/study/wide.sh build/wide peers earth,mgcv,lmer "101 102 103"
#      bench/study/wide.sh build/wide kw default,refine "101 102 103"
#      Rscript bench/study/widesum.R build/wide 101:110
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1 tag=$2 methods=$3 seeds=$4
kinds=${5:-additive hingeint slopesubj strongsubj weaksubj null smoothint growth irregular noise10 noisy large}
mkdir -p "$out"
for seed in $seeds; do
    for kind in $kinds; do
        echo "$kind $seed"
    done
done | xargs -P "${JOBS:-6}" -n 2 sh -c \
    'nice Rscript "$0/wide.R" "$4" "$5" "$1/$4-$5-$2.csv" "$3" 2>>"$1/errors.log" || echo "failed: $4 $5 $2" >&2' \
    "$here" "$out" "$tag" "$methods"
