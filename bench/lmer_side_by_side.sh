#!/usr/bin/env bash
# bench/lmer_side_by_side.sh: knotwise against lme4::lmer on longitudinal studies, in one
# sitting, the runs interleaved round by round (knotwise on every thread, knotwise -j 1,
# optionally a BEFORE binary on every thread, then lmer's fit), so that the machine's drift
# touches them alike; then one large run on every thread with its peak memory.
#
# usage: bench/lmer_side_by_side.sh
#   SIZES="100000 1000000"  records of bench/make_study.py N 5 SEED (subjects of 5 visits with
#            random times), fitted with answers "21 2 7 1 0 1 0" (21 terms, products of two
#            factors, const1 and const3)
#   LARGE=5000000  records of the large run (0: none); LARGE_LIMIT_KB, when set, caps the large
#            run's address space (ulimit -v), which the program's memory budget reads
#   CORES=0-9  the processors of every run (taskset -c); ALL=10 threads for "every thread"
#   REPEAT=3   rounds; LMER_REPEAT (default REPEAT) of them also fit lmer
#   BEFORE=path  a knotwise binary to time beside (every thread) and compare byte for byte
#   BUILD_DIR=build/release  WORK_DIR=build/lmer-run  SEED=1
# lmer fits the final mean of the round's knotwise model file (its terms as I(...) columns,
# knots as pmax(x - knot, 0)) with independent random intercept and slope on the time,
# y ~ terms + (1 + t || id), by maximum likelihood as knotwise estimates the components; its
# fit alone is timed inside R (reading the data and building the formula left out). knotwise's
# times are whole runs (reading and every file written) from /usr/bin/time -v. The outputs of
# every knotwise run of a size are compared byte for byte with the first. Results: the log and
# results.md in WORK_DIR, medians with (min–max), ratios to lmer taken round by round.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-build/release}
WORK_DIR=${WORK_DIR:-build/lmer-run}
SIZES=${SIZES:-100000 1000000}
LARGE=${LARGE:-5000000}
CORES=${CORES:-0-9}
ALL=${ALL:-10}
REPEAT=${REPEAT:-3}
LMER_REPEAT=${LMER_REPEAT:-$REPEAT}
SEED=${SEED:-1}
BEFORE=${BEFORE:-}
case $BUILD_DIR in /*) ;; *) BUILD_DIR=$ROOT/$BUILD_DIR ;; esac
KNOTWISE=$BUILD_DIR/knotwise
[ -x "$KNOTWISE" ] || { echo "build knotwise first (make build)" >&2; exit 2; }
mkdir -p "$WORK_DIR"
WORK_DIR=$(cd "$WORK_DIR" && pwd)
LOG=$WORK_DIR/log
printf '21\n2\n7\n1\n0\n1\n0\n' >"$WORK_DIR/study.answers"

cat >"$WORK_DIR/lmer_final.R" <<'RSCRIPT'
# lmer's fit of the final mean of a knotwise model file, with independent random intercept
# and slope on the time (const1 + const3), by ML; prints the fit's own time.
args <- commandArgs(trailingOnly = TRUE)
suppressMessages({library(lme4); library(jsonlite)})
d <- read.table(args[1], colClasses = "numeric")
names(d) <- c("id", "x1", "x2", "x3", "x4", "t", "y")
m <- fromJSON(args[2], simplifyVector = FALSE)$model
cov <- c("x1", "x2", "x3", "x4", "t")
term <- function(tm) {
  if (length(tm$factors) == 0) return(NULL)
  paste(sapply(tm$factors, function(f) {
    v <- cov[f$covariate]
    if (is.null(f$knot)) v else sprintf("pmax(%s - %.17g, 0)", v, f$knot)
  }), collapse = " * ")
}
terms <- unlist(lapply(m$terms, term))
form <- as.formula(paste("y ~", paste(sprintf("I(%s)", terms), collapse = " + "),
                         "+ (1 + t || id)"))
d$id <- factor(d$id)
t0 <- proc.time()
fit <- lmer(form, data = d, REML = FALSE)
t1 <- proc.time() - t0
cat("lmer fit seconds", t1[["elapsed"]], "\n")
print(VarCorr(fit))
RSCRIPT

log() {
    echo "$(date -u +%H:%M:%S) load $(cut -d' ' -f1-3 /proc/loadavg) $*" | tee -a "$LOG"
}
# run DIR THREADS DATA [BINARY]: one whole run; sets SECONDS_USED and PEAK_KB.
run() {
    rm -rf "$1" && mkdir -p "$1"
    (cd "$1" && /usr/bin/time -v taskset -c "$CORES" "${4:-$KNOTWISE}" -j "$2" "$3" fit.out \
        <"$WORK_DIR/study.answers" >transcript 2>time.txt)
    SECONDS_USED=$(awk '/Elapsed/ { n = split($NF, a, ":"); s = 0;
        for (i = 1; i <= n; i++) s = 60 * s + a[i]; print s }' "$1/time.txt")
    PEAK_KB=$(awk '/Maximum resident/ { print $NF }' "$1/time.txt")
    log "$(basename "$1") ${SECONDS_USED} s, peak ${PEAK_KB} KB"
}
same_files() {
    local f
    for f in transcript fit.out fit.json fit.res fit.uve fit.s; do
        cmp -s "$1/$f" "$2/$f" || return 1
    done
}
# median (min–max) of the numbers on standard input
summary() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) { print "-"; exit }
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
        printf "%.3g (%.3g–%.3g)\n", m, v[1], v[NR] }'
}

log "sitting begins on cores $CORES; memory total/used/available GB: $(free -g |
    awk '/Mem/ { print $2, $3, $7 }')"
rows=""
for n in $SIZES; do
    dat=$WORK_DIR/study_$n.dat
    [ -s "$dat" ] || python3 "$ROOT/bench/make_study.py" "$n" 5 "$SEED" >"$dat"
    all="" one="" before="" fit="" rAll="" rOne="" peaks="" identical=yes
    for ((r = 1; r <= REPEAT; r++)); do
        run "$WORK_DIR/${n}_all_$r" "$ALL" "$dat"
        tAll=$SECONDS_USED
        all+="$tAll"$'\n'
        peakAll=$PEAK_KB
        run "$WORK_DIR/${n}_one_$r" 1 "$dat"
        tOne=$SECONDS_USED
        one+="$tOne"$'\n'
        peaks="$((PEAK_KB / 1024)) / $((peakAll / 1024))"
        same_files "$WORK_DIR/${n}_all_1" "$WORK_DIR/${n}_all_$r" || identical=no
        same_files "$WORK_DIR/${n}_all_1" "$WORK_DIR/${n}_one_$r" || identical=no
        if [ -n "$BEFORE" ]; then
            run "$WORK_DIR/${n}_before_$r" "$ALL" "$dat" "$BEFORE"
            before+="$SECONDS_USED"$'\n'
            same_files "$WORK_DIR/${n}_all_1" "$WORK_DIR/${n}_before_$r" || identical=no
        fi
        if [ "$r" -le "$LMER_REPEAT" ]; then
            taskset -c "$CORES" Rscript "$WORK_DIR/lmer_final.R" "$dat" \
                "$WORK_DIR/${n}_all_$r/fit.json" >"$WORK_DIR/${n}_lmer_$r.txt" 2>&1
            tl=$(sed -n 's/^lmer fit seconds //p' "$WORK_DIR/${n}_lmer_$r.txt" | tr -d ' ')
            log "${n}_lmer_$r $tl s"
            fit+="$tl"$'\n'
            rAll+="$(awk -v a="$tAll" -v b="$tl" 'BEGIN { print a / b }')"$'\n'
            rOne+="$(awk -v a="$tOne" -v b="$tl" 'BEGIN { print a / b }')"$'\n'
        fi
    done
    log "$n records: outputs identical across -j (and to BEFORE): $identical"
    rows+="| $n | $(printf '%s' "$all" | summary) | $(printf '%s' "$one" | summary) |"
    rows+=" $(printf '%s' "$before" | summary) | $(printf '%s' "$fit" | summary) |"
    rows+=" $(printf '%s' "$rAll" | summary) | $(printf '%s' "$rOne" | summary) |"
    rows+=" $peaks | $identical |"$'\n'
done
large=""
if [ "$LARGE" != 0 ]; then
    dat=$WORK_DIR/study_$LARGE.dat
    [ -s "$dat" ] || python3 "$ROOT/bench/make_study.py" "$LARGE" 5 "$SEED" >"$dat"
    log "large run; memory total/used/available GB: $(free -g | awk '/Mem/ { print $2, $3, $7 }')"
    (
        [ -n "${LARGE_LIMIT_KB:-}" ] && ulimit -v "$LARGE_LIMIT_KB"
        run "$WORK_DIR/${LARGE}_all" "$ALL" "$dat"
    )
    large="$LARGE records, $ALL threads: $(grep -h 'large\|_all ' "$LOG" | tail -1)"
fi
log "sitting ends"
{
    echo
    echo "| records | knotwise -j $ALL (s) | knotwise -j 1 (s) | before -j $ALL (s) | lmer fit (s) |" \
        "-j $ALL / lmer | -j 1 / lmer | peak MB -j 1 / -j $ALL | outputs identical |"
    echo "|---:|---:|---:|---:|---:|---:|---:|---:|---|"
    printf '%s' "$rows"
    [ -n "$large" ] && echo && echo "$large"
} | tee -a "$WORK_DIR/results.md"
