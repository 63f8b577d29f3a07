#!/usr/bin/env bash
# Runs the mean-function study: every kind of truth with seeds 1..10 (100 to 500 subjects),
# each data set fitted by knotwise (default and --refine) and the R peers, then prints the
# table of bench/study/README.md.
#   bench/study/run.sh [OUTDIR [METHODS [SEEDS]]]
# OUTDIR (default build/study) receives one CSV per data set and results.csv; METHODS and the
# environment are those of study.R; SEEDS defaults to "1 2 3 4 5 6 7 8 9 10". At most JOBS
# (default 6) data sets are fitted at a time. Needs R with mgcv, earth and lme4, and a built
# program (make build). MORE names further folders of results to show in the same table.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-build/study}
methods=${2:-default,refine,earth,mgcv,lmer}
seeds=${3:-1 2 3 4 5 6 7 8 9 10}
mkdir -p "$out"
for kind in smooth hinge slope strong null; do
    for seed in $seeds; do
        echo "$kind $seed"
    done
done | xargs -P "${JOBS:-6}" -n 2 sh -c \
    'Rscript "$0/study.R" "$3" "$4" "$1/$3-$4.csv" "$2" || echo "failed: $3 $4" >&2' \
    "$here" "$out" "$methods"
Rscript "$here/summarise.R" "$out" ${MORE:-}
