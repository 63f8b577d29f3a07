#!/usr/bin/env bash
# bench/cv_folds.sh: the whole run of --select cv on a study of bench/make_study.py, on several
# thread counts, for this build and for another one (the folds one after another, say), the
# runs interleaved round by round so that the machine's drift touches both alike.
#
# usage: bench/cv_folds.sh [OTHER_KNOTWISE]
#   N=20000 VISITS=5 SEED=1  the data: bench/make_study.py N VISITS SEED
#   OPTIONS="-q -t 21 -d 2 -c 7 --covariance const1,const3 --force none --select cv"
#   THREAD_COUNTS="1 4 8"   the -j of the runs
#   CPUS=0-7                the processors of taskset -c for every run
#   REPEAT=3                rounds; every figure is the median (min–max) of the rounds
#   BUILD_DIR=build/release WORK_DIR=build/cv-run
# Every time is the wall clock of the whole run (reading the data and writing every file
# included). Every run's transcript, error stream and files are compared byte for byte with
# the first run's.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-build/release}
WORK_DIR=${WORK_DIR:-build/cv-run}
N=${N:-20000}
VISITS=${VISITS:-5}
SEED=${SEED:-1}
OPTIONS=${OPTIONS:-"-q -t 21 -d 2 -c 7 --covariance const1,const3 --force none --select cv"}
THREAD_COUNTS=${THREAD_COUNTS:-1 4 8}
CPUS=${CPUS:-0-7}
REPEAT=${REPEAT:-3}
THIS=$ROOT/$BUILD_DIR/knotwise
OTHER=${1:-}
[ -x "$THIS" ] || { echo "build knotwise first (make build)" >&2; exit 2; }
mkdir -p "$WORK_DIR"
WORK_DIR=$(cd "$WORK_DIR" && pwd)
python3 "$ROOT/bench/make_study.py" "$N" "$VISITS" "$SEED" >"$WORK_DIR/study.dat"

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
builds=(this)
[ -n "$OTHER" ] && builds+=(other)
declare -A times
first=""
for round in $(seq 1 "$REPEAT"); do
    for j in $THREAD_COUNTS; do
        for b in "${builds[@]}"; do
            bin=$THIS
            [ "$b" = other ] && bin=$OTHER
            dir=$WORK_DIR/$b-$j-$round
            rm -rf "$dir" && mkdir -p "$dir"
            start=$(date +%s.%N)
            # shellcheck disable=SC2086
            (cd "$dir" && taskset -c "$CPUS" "$bin" $OPTIONS -j "$j" ../study.dat fit.out \
                >transcript 2>errors)
            end=$(date +%s.%N)
            times[$b-$j]="${times[$b-$j]:-} $(echo "$end - $start" | bc)"
            [ -z "$first" ] && first=$dir
            if ! diff -r "$first" "$dir" >/dev/null; then
                echo "the outputs of $b on $j threads, round $round, differ from the first run's" >&2
                exit 1
            fi
        done
    done
done

median_range() {
    tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {
        printf "%.2f s (%.2f–%.2f)", v[int((NR + 1) / 2)], v[1], v[NR] }'
}
echo "load average before: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "--select cv, $N records in subjects of $VISITS visits (seed $SEED), taskset -c $CPUS," \
    "$REPEAT rounds, median (min–max):"
echo
printf '| threads |'
for b in "${builds[@]}"; do printf ' %s |' "$b"; done
echo
printf '|---|'
for b in "${builds[@]}"; do printf -- '---|'; done
echo
for j in $THREAD_COUNTS; do
    printf '| %s |' "$j"
    for b in "${builds[@]}"; do
        printf ' %s |' "$(echo "${times[$b-$j]}" | median_range)"
    done
    echo
done
echo
echo "Every run's transcript, error stream and files are the bytes of the first run's."
