#!/usr/bin/env bash
# bench/crossover.sh: where the low-rank form of the covariance blocks becomes faster than the
# decomposed blocks, whole runs against the number of records per subject. The size that the
# program switches at (kLowRankAbove, covariance/low_rank.h) comes from this table.
#
# usage: bench/crossover.sh [OCCASIONS ...]   (default 2 3 4 6 8 10 12 14 16 20 25)
#   KNOTWISE=path    the program (default build/release/knotwise)
#   RECORDS=40000    records of every study: RECORDS / OCCASIONS subjects
#   THREADS=2        worker threads of every run
#   REPEAT=5         runs of every configuration; the table gives the fastest, the median and
#                    the slowest, since the machine's other load only ever adds time
#   WORK_DIR=build/crossover-run   data, transcripts and results.md
#   SEED=1           seed of bench/make_study.py
#
# For every number of occasions it writes two studies with bench/make_study.py, one with visit
# times of each subject's own (jittered) and one where every subject has the same times 1, 2,
# ... (then the blocks of equal times are decomposed once and shared), and fits each with the
# answers "21 2 7 1 0 1 0" (const1 and const3) twice: --full-blocks and --low-rank.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
KNOTWISE=${KNOTWISE:-$ROOT/build/release/knotwise}
RECORDS=${RECORDS:-40000}
THREADS=${THREADS:-2}
REPEAT=${REPEAT:-5}
WORK_DIR=${WORK_DIR:-$ROOT/build/crossover-run}
SEED=${SEED:-1}
OCCASIONS=("$@")
if [ ${#OCCASIONS[@]} -eq 0 ]; then
    OCCASIONS=(2 3 4 6 8 10 12 14 16 20 25)
fi
mkdir -p "$WORK_DIR"
printf '21\n2\n7\n1\n0\n1\n0\n' >"$WORK_DIR/answers"

# Seconds of REPEAT runs of one configuration, sorted, one a line.
times_of() {
    local dat=$1 form=$2 r
    for ((r = 1; r <= REPEAT; r++)); do
        (cd "$WORK_DIR" && /usr/bin/time -o time.txt -f "%e" "$KNOTWISE" -q -j "$THREADS" \
            "$form" "$dat" fit.out <answers >transcript.txt 2>err.txt) ||
            { echo "failed: $form $dat" >&2; cat "$WORK_DIR/err.txt" >&2; exit 1; }
        cat "$WORK_DIR/time.txt"
    done | sort -n
}

# "fastest / median / slowest" of sorted values on standard input.
spread() {
    awk '{ v[NR] = $1 } END { printf "%.2f / %.2f / %.2f", v[1], v[int((NR + 1) / 2)], v[NR] }'
}

median() {
    awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

rows=""
for times in random fixed; do
    for occ in "${OCCASIONS[@]}"; do
        dat=study_${occ}_$times.dat
        python3 "$ROOT/bench/make_study.py" "$RECORDS" "$occ" "$SEED" "$times" >"$WORK_DIR/$dat"
        full=$(times_of "$dat" --full-blocks)
        low=$(times_of "$dat" --low-rank)
        ratio=$(awk -v a="$(median <<<"$full")" -v b="$(median <<<"$low")" \
            'BEGIN { printf "%.2f", a / b }')
        echo "== $occ occasions, $times times: blocks $(spread <<<"$full") s, low-rank $(spread <<<"$low") s"
        rows+="| $occ | $times | $(spread <<<"$full") | $(spread <<<"$low") | $ratio |"$'\n'
    done
done
{
    echo
    echo "$(uname -srm), $(nproc) processors, $THREADS threads, $RECORDS records, $REPEAT runs each (fastest / median / slowest, seconds):"
    echo
    echo "| records per subject | visit times | --full-blocks (s) | --low-rank (s) | blocks / low-rank (medians) |"
    echo "|---:|---|---:|---:|---:|"
    printf '%s' "$rows"
} | tee "$WORK_DIR/results.md"
