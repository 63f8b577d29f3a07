#!/usr/bin/env bash
# bench/side_by_side.sh: knotwise against earth on one record per subject, in one sitting, the
# runs interleaved (knotwise -j 1, knotwise on every thread, earth's fit, then again), so that
# the machine's drift touches all three alike; and the thread scaling at one size.
#
# usage: bench/side_by_side.sh [earth] [threads]
#   earth    for every size in SIZES ("N×P", default "100000x5 100000x20 1000000x5") and every
#            number of decimals in DECIMALS (default "2 6": few and many distinct values), the
#            data of bench/make_friedman.py N P SEED DECIMALS, fitted with "-t 21 -d 2" (answers
#            "21 2 P+2 0") on one thread and on ALL threads, and by
#            earth(y ~ ., data, nk = 21, degree = 2), whose fit alone is timed inside R
#   threads  the whole run at THREAD_SIZE (default 1000000) × 5, DECIMALS' last, on
#            THREAD_COUNTS (default "1 2 4 8") threads, interleaved round by round
#   BUILD_DIR=build/release  where knotwise is built (Release, make build)
#   WORK_DIR=build/side-run  data, runs and results.md
#   REPEAT=3  rounds; every figure is reported as median (min–max), and the ratios to earth are
#             taken round by round, then their median
#   ALL=$(nproc)  the thread count of "every thread"
#   SEED=1
#   BEFORE=path  a knotwise binary to time beside on ALL threads in the earth table (each round
#             after knotwise's runs), its outputs compared byte for byte too
#   ONE=1     0 leaves out the one-thread runs of the earth table (where the sitting has no time
#             for them; the threads table has its own)
# Every knotwise time is the whole run (reading the data and writing every file included),
# wall clock and peak resident memory from /usr/bin/time -v; earth's is its fit alone. The
# outputs of every knotwise run of one data set are compared byte for byte with the first.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-build/release}
WORK_DIR=${WORK_DIR:-build/side-run}
REPEAT=${REPEAT:-3}
ALL=${ALL:-$(nproc)}
SEED=${SEED:-1}
BEFORE=${BEFORE:-}
ONE=${ONE:-1}
SIZES=${SIZES:-100000x5 100000x20 1000000x5}
DECIMALS=${DECIMALS:-2 6}
THREAD_SIZE=${THREAD_SIZE:-1000000}
THREAD_COUNTS=${THREAD_COUNTS:-1 2 4 8}
KNOTWISE=$ROOT/$BUILD_DIR/knotwise
mkdir -p "$WORK_DIR"
WORK_DIR=$(cd "$WORK_DIR" && pwd)
TABLES=("$@")
[ ${#TABLES[@]} -eq 0 ] && TABLES=(earth threads)
[ -x "$KNOTWISE" ] || { echo "build knotwise first (make build)" >&2; exit 2; }

cat >"$WORK_DIR/earth_fit.R" <<'RSCRIPT'
args <- commandArgs(trailingOnly = TRUE)
d <- read.table(args[1])
d <- d[, -1]
names(d)[ncol(d)] <- "y"
suppressMessages(library(earth))
t0 <- proc.time()
fit <- earth(y ~ ., data = d, nk = 21, degree = 2)
cat("earth fit seconds", (proc.time() - t0)[["elapsed"]], "\n")
RSCRIPT

# Runs knotwise (or the binary $5) in directory $1 (made afresh) on data $2 with answers $3 and
# thread count $4; prints "seconds peak_kB".
run_knotwise() {
    local bin=${5:-$KNOTWISE}
    rm -rf "$1" && mkdir -p "$1"
    (cd "$1" && /usr/bin/time -v "$bin" -q -j "$4" "$2" fit.out <"$3" >transcript 2>time.txt)
    local wall peak
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$1/time.txt" |
        awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
    peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$1/time.txt")
    echo "$wall $peak"
}

# The same outputs as the reference run in $1: transcript and every file.
same_outputs() {
    local f
    for f in "$1"/*; do
        [ "$(basename "$f")" = time.txt ] && continue
        cmp -s "$f" "$2/$(basename "$f")" || return 1
    done
}

# median (min–max) of the numbers on standard input.
spread() {
    sort -g | awk '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        if (NR > 1) printf "%.3g (%.3g–%.3g)", m, v[1], v[NR]; else printf "%.3g", m }'
}

machine_line() {
    echo "$("$KNOTWISE" --version 2>/dev/null | head -1), $(nproc) processors," \
        "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
        "$(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)," \
        "$REPEAT rounds, median (min–max)"
}

earth_table() {
    local rows="" size n p d dat answers r one all fit peak1 peakA differ
    for size in $SIZES; do
        n=${size%x*}
        p=${size#*x}
        for d in $DECIMALS; do
            dat=$WORK_DIR/friedman_${n}_${p}_d$d.dat
            [ -s "$dat" ] || python3 "$ROOT/bench/make_friedman.py" "$n" "$p" "$SEED" "$d" >"$dat"
            answers=$WORK_DIR/friedman_$p.answers
            printf '21\n2\n%d\n0\n' $((p + 2)) >"$answers"
            : >"$WORK_DIR/one.txt"
            : >"$WORK_DIR/all.txt"
            : >"$WORK_DIR/fit.txt"
            : >"$WORK_DIR/r1.txt"
            : >"$WORK_DIR/rA.txt"
            : >"$WORK_DIR/before.txt"
            : >"$WORK_DIR/rB.txt"
            : >"$WORK_DIR/rAB.txt"
            differ=0
            one=-
            peak1=0
            for ((r = 1; r <= REPEAT; r++)); do
                echo "== $n × $p, $d decimals, round $r" >&2
                if [ "$ONE" != 0 ]; then
                    read -r one peak1 < <(run_knotwise "$WORK_DIR/run_one_$r" "$dat" "$answers" 1)
                fi
                read -r all peakA < <(run_knotwise "$WORK_DIR/run_all_$r" "$dat" "$answers" "$ALL")
                if [ -n "$BEFORE" ]; then
                    read -r before _ < <(run_knotwise "$WORK_DIR/run_before_$r" "$dat" "$answers" "$ALL" "$BEFORE")
                fi
                fit=$(Rscript "$WORK_DIR/earth_fit.R" "$dat" | sed -n 's/^earth fit seconds //p')
                echo "$fit" >>"$WORK_DIR/fit.txt"
                echo "$all" >>"$WORK_DIR/all.txt"
                awk -v a="$all" -v b="$fit" 'BEGIN { print a / b }' >>"$WORK_DIR/rA.txt"
                same_outputs "$WORK_DIR/run_all_1" "$WORK_DIR/run_all_$r" || differ=1
                if [ "$ONE" != 0 ]; then
                    echo "$one" >>"$WORK_DIR/one.txt"
                    awk -v a="$one" -v b="$fit" 'BEGIN { print a / b }' >>"$WORK_DIR/r1.txt"
                    same_outputs "$WORK_DIR/run_all_1" "$WORK_DIR/run_one_$r" || differ=1
                fi
                if [ -n "$BEFORE" ]; then
                    echo "$before" >>"$WORK_DIR/before.txt"
                    awk -v a="$before" -v b="$fit" 'BEGIN { print a / b }' >>"$WORK_DIR/rB.txt"
                    awk -v a="$all" -v b="$before" 'BEGIN { print a / b }' >>"$WORK_DIR/rAB.txt"
                    same_outputs "$WORK_DIR/run_all_1" "$WORK_DIR/run_before_$r" || differ=1
                fi
            done
            rows+="| $n × $p | $d | $([ "$ONE" != 0 ] && spread <"$WORK_DIR/one.txt" || echo -) | $(spread <"$WORK_DIR/all.txt") |"
            [ -n "$BEFORE" ] && rows+=" $(spread <"$WORK_DIR/before.txt") |"
            rows+=" $(spread <"$WORK_DIR/fit.txt") | $([ "$ONE" != 0 ] && spread <"$WORK_DIR/r1.txt" || echo -) | $(spread <"$WORK_DIR/rA.txt") |"
            [ -n "$BEFORE" ] && rows+=" $(spread <"$WORK_DIR/rB.txt") | $(spread <"$WORK_DIR/rAB.txt") |"
            rows+=" $((peak1 / 1024)) / $((peakA / 1024)) | $([ $differ = 0 ] && echo yes || echo NO) |"$'\n'
        done
    done
    {
        echo
        machine_line
        echo
        if [ -n "$BEFORE" ]; then
            echo "| records × covariates | decimals | knotwise -j 1 (s) | knotwise -j $ALL (s) | before -j $ALL (s) | earth fit (s) | -j 1 / earth | -j $ALL / earth | before / earth | -j $ALL / before | peak MB -j 1 / -j $ALL | outputs identical |"
            echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"
        else
            echo "| records × covariates | decimals | knotwise -j 1 (s) | knotwise -j $ALL (s) | earth fit (s) | -j 1 / earth | -j $ALL / earth | peak MB -j 1 / -j $ALL | outputs identical |"
            echo "|---|---:|---:|---:|---:|---:|---:|---:|---|"
        fi
        printf '%s' "$rows"
    } | tee -a "$WORK_DIR/results.md"
}

threads_table() {
    local rows="" d dat answers r k t peak
    d=${DECIMALS##* }
    dat=$WORK_DIR/friedman_${THREAD_SIZE}_5_d$d.dat
    [ -s "$dat" ] || python3 "$ROOT/bench/make_friedman.py" "$THREAD_SIZE" 5 "$SEED" "$d" >"$dat"
    answers=$WORK_DIR/friedman_5.answers
    printf '21\n2\n7\n0\n' >"$answers"
    for k in $THREAD_COUNTS; do : >"$WORK_DIR/threads_$k.txt"; : >"$WORK_DIR/peak_$k.txt"; done
    for ((r = 1; r <= REPEAT; r++)); do
        for k in $THREAD_COUNTS; do
            echo "== threads: $THREAD_SIZE × 5, $d decimals, $k threads, round $r" >&2
            read -r t peak < <(run_knotwise "$WORK_DIR/threads_${k}_$r" "$dat" "$answers" "$k")
            echo "$t" >>"$WORK_DIR/threads_$k.txt"
            echo "$peak" >>"$WORK_DIR/peak_$k.txt"
        done
    done
    local one
    one=$(spread <"$WORK_DIR/threads_1.txt" | cut -d' ' -f1)
    for k in $THREAD_COUNTS; do
        local med
        med=$(spread <"$WORK_DIR/threads_$k.txt" | cut -d' ' -f1)
        rows+="| $k | $(spread <"$WORK_DIR/threads_$k.txt") |"
        rows+=" $(awk -v a="$one" -v b="$med" 'BEGIN { printf "%.2f", a / b }') |"
        rows+=" $(awk -v a="$one" -v b="$med" -v k="$k" 'BEGIN { printf "%.0f %%", 100 * a / (b * k) }') |"
        rows+=" $(($(sort -g "$WORK_DIR/peak_$k.txt" | tail -1) / 1024)) |"$'\n'
    done
    {
        echo
        machine_line
        echo
        echo "Thread scaling, $THREAD_SIZE records × 5 covariates, $d decimals, \"-t 21 -d 2\":"
        echo
        echo "| threads | time (s) | speed-up (medians) | parallel efficiency | peak MB |"
        echo "|---:|---:|---:|---:|---:|"
        printf '%s' "$rows"
    } | tee -a "$WORK_DIR/results.md"
}

for t in "${TABLES[@]}"; do
    case $t in
    earth) earth_table ;;
    threads) threads_table ;;
    *) echo "unknown table: $t" >&2; exit 2 ;;
    esac
done
