#!/usr/bin/env bash
# bench/whole_run.sh: whole-program performance run of knotwise, and the same single-record
# data fitted by R's earth package for comparison.
#
# usage: bench/whole_run.sh [TABLE ...] [N_OBS ...]
#   TABLE is one of
#     sizes         (the default) the table below, for N_OBS (default 1000 10000 100000 1000000)
#     earth         one record per subject, the Friedman-type data of bench/make_friedman.py, 10^5
#                   and 10^6 observations, 5 and 20 covariates: the whole run with every thread
#                   and with one, against earth's fit alone (targets 0.2 and 1.0 of earth)
#     longitudinal  5 visits, const1 and const3, 10^5 and 10^6 observations, random and fixed
#                   visit times: against BEFORE (target at least 8 times faster)
#     subjects      1,000 subjects x 50 occasions and 200 x 250: the blocks and the low-rank form,
#                   against BEFORE (target 10 times faster) and lme4::lmer's fit alone
#     threads       the whole run at 10^6 observations on 1, 2, 4, 8 and every thread (target
#                   at least 70 % parallel efficiency at 8)
#     scale         10^5 .. 10^7 observations, one record per subject and 5 visits: time, peak
#                   memory, the work arrays and the workers' workspaces
#     targets       earth, longitudinal, subjects, threads and scale
#   BEFORE=path      a knotwise binary to compare with ("today"; the tables leave it out unset)
#   LMER=1           set to 0 to skip the lme4 runs
#   EARTH_SIZES, LONG_SIZES, SUBJECT_SHAPES (as 1000x50), SCALE_SIZES, THREAD_SIZE
#                    the sizes of those tables
#   BUILD_DIR=build/perf   where knotwise is built (Release)
#   WORK_DIR=build/perf-run  data, transcripts, report files and results.md
#   EARTH=1                set to 0 to skip the earth runs
#   SEED=1                 seed of bench/make_study.py
#   REPEAT=3               runs of every configuration; the fastest is reported (the machine's
#                          other load only ever adds time), with the largest peak memory
#
# For every size it writes two synthetic studies with bench/make_study.py (5 covariates, the
# 5th the time): N_OBS/5 subjects of 5 visits, and N_OBS subjects of one record each. The
# first is fitted with at most 21 terms, products of 2 factors, 7 columns and the covariance
# components const1 and const3 ("21 2 7 1 0 1 0"); the second (no covariance questions are
# asked) with "21 2 7 0", and also by earth(y ~ ., data, nk = 21, degree = 2) on the same
# records without the identifier. Every run is a whole run from a fresh process, timed with
# /usr/bin/time (wall clock and peak resident memory), so the times include reading the data
# and writing the report files, and earth's include starting R and read.table. The peak
# includes the few megabytes that the process has before it allocates anything (measured on
# "knotwise --version" and shown in the heading), which dominate the smallest sizes.
#
# Array bytes: the bytes of the arrays the driver allocates for the whole run (the responses,
# maps, varNo, invV, sqrtInvV, sortIdx, tieCount, nDistinct, the forward step's five candidate
# arrays, termWork, ui, vi,
# sigmas, termVec, the forward step's whitened residual, the residuals, the errors) and of
# dataMat, as the one-based toolkit lays them
# out: every vector and row with its unused element 0, and the row-pointer arrays of the
# matrices, without the allocator's own overhead. The per-iteration term store (descs, basis)
# and the layout arrays of the data reader (ntime, rowANDcol) are not included. With S
# subjects, N observations, C covariates, M = maxTerms and Q = sum of ntime[i]^2:
#   9 SubjectVectors        9 * (8 (N + S) + 8 (S + 1))
#   maps                    4 (N + S) + 8 (S + 1)
#   2 SubjectBlocks         2 * (8 (Q + N) + 8 (N + S) + 8 (S + 1))
#   sortIdx, tieCount       2 * (4 C (N + 1) + 8 (C + 1))
#   termWork                8 (M + 4) (N + 1) + 8 (M + 5)
#   dataMat                 8 (C + 1) (N + 1) + 8 (C + 2)
#   ui, vi                  8 (S + 1) + 16 (S + 1) + 24
#   nDistinct, varNo, sigmas, termVec   4 (C + 1) + 4 + 40 + 8 (M + 3)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-build/perf}
WORK_DIR=${WORK_DIR:-build/perf-run}
EARTH=${EARTH:-1}
SEED=${SEED:-1}
REPEAT=${REPEAT:-3}
LMER=${LMER:-1}
BEFORE=${BEFORE:-}
TABLES=()
SIZES=()
for a in "$@"; do
    case $a in
    targets) TABLES+=(earth longitudinal subjects threads scale) ;;
    sizes | earth | longitudinal | subjects | threads | scale) TABLES+=("$a") ;;
    *[!0-9]* | "")
        echo "unknown table or size: $a" >&2
        exit 2
        ;;
    *) SIZES+=("$a") ;;
    esac
done
if [ ${#TABLES[@]} -eq 0 ]; then
    TABLES=(sizes)
fi
if [ ${#SIZES[@]} -eq 0 ]; then
    SIZES=(1000 10000 100000 1000000)
fi
wants() {
    local t
    for t in "${TABLES[@]}"; do
        [ "$t" = "$1" ] && return 0
    done
    return 1
}
cd "$ROOT"
case $BUILD_DIR in /*) ;; *) BUILD_DIR=$ROOT/$BUILD_DIR ;; esac
case $WORK_DIR in /*) ;; *) WORK_DIR=$ROOT/$WORK_DIR ;; esac

MAX_TERMS=21
COVS=5
VISITS=5

if [ ! -x /usr/bin/time ]; then
    echo "installing the Debian package time for /usr/bin/time"
    if [ "$(id -u)" -eq 0 ]; then
        apt-get install -y time >/dev/null
    else
        sudo apt-get install -y time >/dev/null
    fi
fi
if [ "$EARTH" != 0 ] && { wants sizes || wants earth; } &&
    ! Rscript -e 'library(earth)' >/dev/null 2>&1; then
    echo "R's earth package is missing: apt-get install r-cran-earth (or run with EARTH=0)" >&2
    exit 1
fi

echo "building knotwise (Release) in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKNOTWISE_TESTS=OFF \
    -DKNOTWISE_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" --target knotwise lane_bytes >/dev/null
KNOTWISE=$BUILD_DIR/knotwise
LANE_BYTES=$BUILD_DIR/lane_bytes

mkdir -p "$WORK_DIR"
cat >"$WORK_DIR/earth_fit.R" <<'EOF'
# Fits earth to a knotwise data file without its identifier column; prints the fit's own
# time and the model's size.
args <- commandArgs(trailingOnly = TRUE)
d <- read.table(args[1], colClasses = "numeric")
d <- d[, -1]
names(d) <- c(paste0("x", seq_len(ncol(d) - 1)), "y")
suppressMessages(library(earth))
t0 <- proc.time()
fit <- earth(y ~ ., data = d, nk = 21, degree = 2)
t1 <- proc.time() - t0
cat("earth fit seconds", t1[["elapsed"]], "\n")
cat("earth terms", length(fit$selected.terms), "RSS", fit$rss, "\n")
EOF

# Runs "$@" REPEAT times in directory $1 (created afresh each time) with standard input $2;
# sets SECONDS_USED to the fastest wall-clock time and PEAK_KB to the largest peak resident
# memory, both from /usr/bin/time -v. Every run's transcript is appended to $1.transcripts.
timed_run() {
    local dir=$1 answers=$2
    shift 2
    SECONDS_USED=""
    PEAK_KB=0
    local r wall t peak
    rm -f "$dir.transcripts"
    for ((r = 1; r <= REPEAT; r++)); do
        rm -rf "$dir"
        mkdir -p "$dir"
        (cd "$dir" && /usr/bin/time -v "$@" <"$answers" >transcript 2>time.txt) || {
            echo "run failed in $dir:" >&2
            tail -5 "$dir/time.txt" >&2
            # A configuration that may stop (the full blocks of many occasions) is reported
            # as "stops" and the table goes on.
            if [ "${MAY_STOP:-0}" = 1 ]; then
                SECONDS_USED=stops
                return 0
            fi
            exit 1
        }
        cat "$dir/transcript" >>"$dir.transcripts"
        wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$dir/time.txt")
        t=$(echo "$wall" | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
        peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$dir/time.txt")
        if [ -z "$SECONDS_USED" ] || awk -v a="$t" -v b="$SECONDS_USED" 'BEGIN { exit !(a < b) }'; then
            SECONDS_USED=$t
        fi
        if [ "$peak" -gt "$PEAK_KB" ]; then
            PEAK_KB=$peak
        fi
    done
}

# Bytes of the run's arrays (formula above) for S subjects, N observations, Q = sum ntime^2.
array_bytes() {
    local S=$1 N=$2 Q=$3 C=$COVS M=$MAX_TERMS
    echo $((9 * (8 * (N + S) + 8 * (S + 1)) + 4 * (N + S) + 8 * (S + 1) +
        2 * (8 * (Q + N) + 8 * (N + S) + 8 * (S + 1)) + 2 * (4 * C * (N + 1) + 8 * (C + 1)) +
        8 * (M + 4) * (N + 1) + 8 * (M + 5) + 8 * (C + 1) * (N + 1) + 8 * (C + 2) +
        8 * (S + 1) + 16 * (S + 1) + 24 + 4 * (C + 1) + 4 + 40 + 8 * (M + 3)))
}

mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }

# What the process holds before it allocates anything.
/usr/bin/time -f "%M" "$KNOTWISE" --version >/dev/null 2>"$WORK_DIR/startup.txt"
STARTUP_KB=$(tail -1 "$WORK_DIR/startup.txt")

printf '21\n2\n7\n1\n0\n1\n0\n' >"$WORK_DIR/study.answers"
printf '21\n2\n7\n0\n' >"$WORK_DIR/single.answers"

sizes_table() {
STUDY_ROWS=""
SINGLE_ROWS=""
prev_study=""
prev_single=""
prev_earth=""
for n in "${SIZES[@]}"; do
    echo "== $n observations"
    python3 "$ROOT/bench/make_study.py" "$n" "$VISITS" "$SEED" >"$WORK_DIR/study_$n.dat"
    python3 "$ROOT/bench/make_study.py" "$n" 1 "$SEED" >"$WORK_DIR/single_$n.dat"

    subjects=$((n / VISITS))
    obs=$((subjects * VISITS))
    timed_run "$WORK_DIR/study_$n" "$WORK_DIR/study.answers" \
        "$KNOTWISE" "$WORK_DIR/study_$n.dat" fit.out
    t=$SECONDS_USED
    peak=$((PEAK_KB * 1024))
    bytes=$(array_bytes "$subjects" "$obs" $((subjects * VISITS * VISITS)))
    step=$([ -n "$prev_study" ] && ratio "$t" "$prev_study" || echo "-")
    terms=$(grep -c ' terms in: ' "$WORK_DIR/study_$n/transcript" || true)
    echo "   study:  ${t} s, peak $(mb $peak) MB, arrays $(mb $bytes) MB, $terms forward steps"
    above=$((peak - STARTUP_KB * 1024))
    STUDY_ROWS+="| $obs | $subjects | $t | $step | $(mb $peak) | $(mb $bytes) | $(ratio $peak $bytes) | $(ratio $above $bytes) |"$'\n'
    prev_study=$t

    timed_run "$WORK_DIR/single_$n" "$WORK_DIR/single.answers" \
        "$KNOTWISE" "$WORK_DIR/single_$n.dat" fit.out
    ts=$SECONDS_USED
    peaks=$((PEAK_KB * 1024))
    bytess=$(array_bytes "$n" "$n" "$n")
    aboves=$((peaks - STARTUP_KB * 1024))
    steps=$([ -n "$prev_single" ] && ratio "$ts" "$prev_single" || echo "-")
    echo "   single: ${ts} s, peak $(mb $peaks) MB, arrays $(mb $bytess) MB"
    prev_single=$ts

    if [ "$EARTH" != 0 ]; then
        timed_run "$WORK_DIR/earth_$n" /dev/null \
            Rscript "$WORK_DIR/earth_fit.R" "$WORK_DIR/single_$n.dat"
        te=$SECONDS_USED
        peake=$((PEAK_KB * 1024))
        fit=$(sed -n 's/^earth fit seconds //p' "$WORK_DIR/earth_$n.transcripts" | sort -g | head -1 | tr -d ' ')
        stepe=$([ -n "$prev_earth" ] && ratio "$te" "$prev_earth" || echo "-")
        echo "   earth:  ${te} s (fit alone at best ${fit} s), peak $(mb $peake) MB"
        SINGLE_ROWS+="| $n | $ts | $steps | $(mb $peaks) | $(mb $bytess) | $(ratio $peaks $bytess) | $(ratio $aboves $bytess) | $te | $fit | $stepe | $(mb $peake) | $(ratio $te $ts) |"$'\n'
        prev_earth=$te
    else
        SINGLE_ROWS+="| $n | $ts | $steps | $(mb $peaks) | $(mb $bytess) | $(ratio $peaks $bytess) | $(ratio $aboves $bytess) | - | - | - | - | - |"$'\n'
    fi
done

{
    echo "$("$KNOTWISE" --version 2>/dev/null | head -1), $(nproc) processors," \
        "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), $(date -u '+%Y-%m-%d %H:%M UTC')," \
        "fastest of $REPEAT runs each, $(mb $((STARTUP_KB * 1024))) MB resident at start-up"
    echo
    echo "Studies of $VISITS visits per subject, answers \"21 2 7 1 0 1 0\":"
    echo
    echo "| observations | subjects | time (s) | × per 10× | peak (MB) | array bytes (MB) | peak / arrays | (peak − start-up) / arrays |"
    echo "|---:|---:|---:|---:|---:|---:|---:|---:|"
    printf '%s' "$STUDY_ROWS"
    echo
    echo "One record per subject, answers \"21 2 7 0\", and earth(y ~ ., data, nk = 21, degree = 2):"
    echo
    echo "| observations | knotwise (s) | × per 10× | peak (MB) | array bytes (MB) | peak / arrays | (peak − start-up) / arrays | earth (s) | earth fit alone (s) | × per 10× | earth peak (MB) | earth / knotwise |"
    echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    printf '%s' "$SINGLE_ROWS"
} | tee -a "$WORK_DIR/results.md"
}
# A command line with THREADS workers, and the low-rank form when LOW is 1.
ALL=$(nproc)
knotwise_cmd() {
    if [ "$2" = 1 ]; then
        echo "$KNOTWISE -j $1 --low-rank"
    else
        echo "$KNOTWISE -j $1 --full-blocks"
    fi
}

cat >"$WORK_DIR/lmer_fit.R" <<'RSCRIPT'
# Fits lme4::lmer to a study of bench/make_study.py: its own linear mean model and the random
# parts of const1 and const3 (independent random intercept and slope on the time), by maximum
# likelihood as knotwise estimates them; prints the fit's own time.
args <- commandArgs(trailingOnly = TRUE)
d <- read.table(args[1], colClasses = "numeric")
names(d) <- c("id", "x1", "x2", "x3", "x4", "t", "y")
suppressMessages(library(lme4))
t0 <- proc.time()
fit <- lmer(y ~ x1 + x2 + x3 + x4 + t + (1 | id) + (0 + t | id), data = d, REML = FALSE)
t1 <- proc.time() - t0
cat("lmer fit seconds", t1[["elapsed"]], "\n")
RSCRIPT

# The fastest fit time that R printed in the runs of timed_run's directory $1 ("earth" or
# "lmer" as $2).
fit_seconds() {
    sed -n "s/^$2 fit seconds //p" "$1.transcripts" | sort -g | head -1 | tr -d ' '
}

# Bytes of the workers' own storage beyond the arrays, for S subjects, N observations and
# blocks of order B: each worker of the per-subject loops holds one vector and three B by B
# matrices; each worker of the forward step's candidate search (forward_workers of them) its
# candidate arrays, provisional vectors and knot-search storage (forward_step.h states it).
workspace_bytes() {
    local S=$1 N=$2 B=$3
    local block=$((8 * (B + 1) + 3 * (8 * (B + 1) + 8 * B * (B + 1))))
    echo $((ALL * block + $(forward_workspace_bytes "$S" "$N" "$B")))
}
# Each lane of the candidate search beyond the first (at most as many as the workers less one:
# fewer when the candidates, the memory left or what a run on one thread holds allow fewer;
# forward/forward_step.h): its candidate arrays,
# vectors, pairs, termVec and the knot search's workspace, in the bytes the forward step itself
# counts when it decides how many lanes the memory holds (candidate_lane_bytes, read through
# bench/lane_bytes.cpp for S subjects of B records each, the blocks held; LOW=1: low-rank).
forward_workspace_bytes() {
    local S=$1 N=$2 B=$3 LOW=${4:-0}
    local lane
    if [ "$LOW" = 1 ]; then
        lane=$("$LANE_BYTES" "$S" "$B" "$MAX_TERMS" low-rank)
    else
        lane=$("$LANE_BYTES" "$S" "$B" "$MAX_TERMS")
    fi
    [ $((S * B)) = "$N" ] || echo "forward_workspace_bytes: $S subjects of $B records are not $N" >&2
    echo $(((ALL - 1) * lane))
}

machine_line() {
    echo "$("$KNOTWISE" --version 2>/dev/null | head -1), $(nproc) processors," \
        "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)," \
        "$(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)," \
        "fastest of $REPEAT runs each"
}

earth_table() {
    local rows="" n p dat answers tall tone te
    for n in ${EARTH_SIZES:-100000 1000000}; do
        for p in 5 20; do
            echo "== earth: $n observations, $p covariates"
            dat=$WORK_DIR/friedman_${n}_$p.dat
            python3 "$ROOT/bench/make_friedman.py" "$n" "$p" "$SEED" >"$dat"
            answers=$WORK_DIR/friedman_$p.answers
            printf '21\n2\n%d\n0\n' $((p + 2)) >"$answers"
            # shellcheck disable=SC2046
            timed_run "$WORK_DIR/friedman_${n}_${p}_all" "$answers" \
                $(knotwise_cmd "$ALL" 0) "$dat" fit.out
            tall=$SECONDS_USED
            # shellcheck disable=SC2046
            timed_run "$WORK_DIR/friedman_${n}_${p}_one" "$answers" \
                $(knotwise_cmd 1 0) "$dat" fit.out
            tone=$SECONDS_USED
            te="-"
            if [ "$EARTH" != 0 ]; then
                timed_run "$WORK_DIR/friedman_${n}_${p}_earth" /dev/null \
                    Rscript "$WORK_DIR/earth_fit.R" "$dat"
                te=$(fit_seconds "$WORK_DIR/friedman_${n}_${p}_earth" earth)
            fi
            echo "   all threads ${tall} s, one thread ${tone} s, earth fit ${te} s"
            rows+="| $n | $p | $tall | $tone | $te | $(ratio "$tall" "$te") | $(ratio "$tone" "$te") |"$'\n'
        done
    done
    {
        echo
        machine_line
        echo
        echo "One record per subject, Friedman-type mean, answers \"21 2 P+2 0\", against earth(nk = 21, degree = 2):"
        echo
        echo "| observations | covariates | all threads (s) | one thread (s) | earth fit alone (s) | all / earth (target ≤ 0.2) | one / earth (target ≤ 1.0) |"
        echo "|---:|---:|---:|---:|---:|---:|---:|"
        printf '%s' "$rows"
    } | tee -a "$WORK_DIR/results.md"
}

longitudinal_table() {
    local rows="" n times dat tb tn
    for n in ${LONG_SIZES:-100000 1000000}; do
        for times in random fixed; do
            echo "== longitudinal: $n observations, $times visit times"
            dat=$WORK_DIR/long_${n}_$times.dat
            python3 "$ROOT/bench/make_study.py" "$n" "$VISITS" "$SEED" "$times" >"$dat"
            tb="-"
            if [ -n "$BEFORE" ]; then
                timed_run "$WORK_DIR/long_${n}_${times}_before" "$WORK_DIR/study.answers" \
                    "$BEFORE" "$dat" fit.out
                tb=$SECONDS_USED
            fi
            # shellcheck disable=SC2046
            timed_run "$WORK_DIR/long_${n}_${times}_now" "$WORK_DIR/study.answers" \
                $(knotwise_cmd "$ALL" 0) "$dat" fit.out
            tn=$SECONDS_USED
            if [ -n "$BEFORE" ] && ! diff -q "$WORK_DIR/long_${n}_${times}_before/transcript" \
                "$WORK_DIR/long_${n}_${times}_now/transcript" >/dev/null; then
                echo "   the transcripts differ" >&2
            fi
            echo "   before ${tb} s, now ${tn} s"
            rows+="| $n | $times | $tb | $tn | $(ratio "$tb" "$tn") |"$'\n'
        done
    done
    {
        echo
        machine_line
        echo
        echo "Longitudinal studies, $VISITS visits, answers \"21 2 7 1 0 1 0\" (const1 and const3):"
        echo
        echo "| observations | visit times | before (s) | now, all threads (s) | before / now (target ≥ 8) |"
        echo "|---:|---|---:|---:|---:|"
        printf '%s' "$rows"
    } | tee -a "$WORK_DIR/results.md"
}

subjects_table() {
    local rows="" shape subjects occ dat tb tx tl tm
    for shape in ${SUBJECT_SHAPES:-1000x50 200x250}; do
        subjects=${shape%x*}
        occ=${shape#*x}
        echo "== subjects: $subjects x $occ"
        dat=$WORK_DIR/subjects_$shape.dat
        python3 "$ROOT/bench/make_study.py" $((subjects * occ)) "$occ" "$SEED" >"$dat"
        tb="-"
        if [ -n "$BEFORE" ]; then
            timed_run "$WORK_DIR/subjects_${shape}_before" "$WORK_DIR/study.answers" \
                "$BEFORE" "$dat" fit.out
            tb=$SECONDS_USED
        fi
        # shellcheck disable=SC2046
        MAY_STOP=1 timed_run "$WORK_DIR/subjects_${shape}_blocks" "$WORK_DIR/study.answers" \
            $(knotwise_cmd "$ALL" 0) "$dat" fit.out
        tx=$SECONDS_USED
        # shellcheck disable=SC2046
        timed_run "$WORK_DIR/subjects_${shape}_low" "$WORK_DIR/study.answers" \
            $(knotwise_cmd "$ALL" 1) "$dat" fit.out
        tl=$SECONDS_USED
        tm="-"
        if [ "$LMER" != 0 ]; then
            timed_run "$WORK_DIR/subjects_${shape}_lmer" /dev/null \
                Rscript "$WORK_DIR/lmer_fit.R" "$dat"
            tm=$(fit_seconds "$WORK_DIR/subjects_${shape}_lmer" lmer)
        fi
        echo "   before ${tb} s, blocks ${tx} s, low-rank ${tl} s, lmer fit ${tm} s"
        rows+="| $subjects × $occ | $tb | $tx | $tl | $(ratio "$tb" "$tx") | $(ratio "$tb" "$tl") | $tm | $(ratio "$tl" "$tm") |"$'\n'
    done
    {
        echo
        machine_line
        echo
        echo "Many occasions per subject, answers \"21 2 7 1 0 1 0\", all threads; lmer(y ~ x1 + x2 + x3 + x4 + t + (1 | id) + (0 + t | id), REML = FALSE):"
        echo
        echo "| subjects × occasions | before (s) | blocks (s) | --low-rank (s) | before / blocks | before / low-rank (target ≥ 10) | lmer fit alone (s) | low-rank / lmer |"
        echo "|---|---:|---:|---:|---:|---:|---:|---:|"
        printf '%s' "$rows"
    } | tee -a "$WORK_DIR/results.md"
}

threads_table() {
    local rows="" n=${THREAD_SIZE:-1000000} kind dat answers k t one
    for kind in single study; do
        if [ $kind = single ]; then
            dat=$WORK_DIR/threads_single_$n.dat
            python3 "$ROOT/bench/make_friedman.py" "$n" 5 "$SEED" >"$dat"
            answers=$WORK_DIR/friedman_5.answers
            printf '21\n2\n7\n0\n' >"$answers"
        else
            dat=$WORK_DIR/threads_study_$n.dat
            python3 "$ROOT/bench/make_study.py" "$n" "$VISITS" "$SEED" >"$dat"
            answers=$WORK_DIR/study.answers
        fi
        one=""
        for k in 1 2 4 8 "$ALL"; do
            echo "== threads: $kind, $n observations, $k threads"
            # shellcheck disable=SC2046
            timed_run "$WORK_DIR/threads_${kind}_$k" "$answers" $(knotwise_cmd "$k" 0) "$dat" fit.out
            t=$SECONDS_USED
            [ -z "$one" ] && one=$t
            rows+="| $kind | $k | $t | $(ratio "$one" "$t") | $(awk -v a="$one" -v b="$t" -v k="$k" 'BEGIN { printf "%.0f %%", 100 * a / (b * k) }') |"$'\n'
        done
    done
    {
        echo
        machine_line
        echo
        echo "Thread scaling at $n observations (single: Friedman-type data \"21 2 7 0\"; study: $VISITS visits, \"21 2 7 1 0 1 0\"):"
        echo
        echo "| data | threads | time (s) | speed-up | parallel efficiency (target ≥ 70 % at 8) |"
        echo "|---|---:|---:|---:|---:|"
        printf '%s' "$rows"
    } | tee -a "$WORK_DIR/results.md"
}

scale_table() {
    local rows="" n kind dat answers subjects obs bytes work peak order
    for n in ${SCALE_SIZES:-100000 1000000 10000000}; do
        for kind in single study; do
            echo "== scale: $kind, $n observations"
            if [ $kind = single ]; then
                dat=$WORK_DIR/scale_single_$n.dat
                python3 "$ROOT/bench/make_study.py" "$n" 1 "$SEED" >"$dat"
                answers=$WORK_DIR/single.answers
                subjects=$n
                obs=$n
                order=1
            else
                dat=$WORK_DIR/scale_study_$n.dat
                python3 "$ROOT/bench/make_study.py" "$n" "$VISITS" "$SEED" >"$dat"
                answers=$WORK_DIR/study.answers
                subjects=$((n / VISITS))
                obs=$((subjects * VISITS))
                order=$VISITS
            fi
            bytes=$(array_bytes "$subjects" "$obs" $((subjects * order * order)))
            # shellcheck disable=SC2046
            timed_run "$WORK_DIR/scale_${kind}_$n" "$answers" $(knotwise_cmd "$ALL" 0) "$dat" fit.out
            peak=$((PEAK_KB * 1024))
            work=$(workspace_bytes "$subjects" "$obs" "$order")
            rows+="| $kind | $obs | $SECONDS_USED | $(mb $peak) | $(mb "$bytes") | $(mb "$work") | $(ratio "$peak" $((bytes + work))) |"$'\n'
        done
    done
    {
        echo
        machine_line
        echo
        echo "Scale, all threads (single: one record per subject, \"21 2 7 0\"; study: $VISITS visits, \"21 2 7 1 0 1 0\"):"
        echo
        echo "| data | observations | time (s) | peak (MB) | array bytes (MB) | workspaces (MB) | peak / (arrays + workspaces) (target ≤ 1.5) |"
        echo "|---|---:|---:|---:|---:|---:|---:|"
        printf '%s' "$rows"
    } | tee -a "$WORK_DIR/results.md"
}

: >"$WORK_DIR/results.md"
for table in "${TABLES[@]}"; do
    "${table}_table"
done

echo
echo "results in $WORK_DIR/results.md"
