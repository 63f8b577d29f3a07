#!/usr/bin/env bash
# Builds the R package in r/knotwise and runs R CMD check on the tarball, with the
# program of build/release (or $KNOTWISE_PROGRAM) first on the PATH. Fails on an
# error or a warning of the check; notes are printed and allowed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=${KNOTWISE_PROGRAM:-$root/build/release/knotwise}
if [ ! -x "$program" ]; then
    echo "r/check.sh: no program at $program (run make build first)" >&2
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
R CMD build --no-manual "$root/r/knotwise" >build.log 2>&1 || { cat build.log; exit 1; }
tarball=$(ls knotwise_*.tar.gz)
# The check looks for dependency cycles in the index of a repository; an empty
# local one keeps it off the network, as does skipping the clock check.
mkdir -p repo/src/contrib
: >repo/src/contrib/PACKAGES
echo "options(repos = c(LOCAL = \"file://$work/repo\"))" >profile.R
# The tests fail instead of skipping when the program is missing.
status=0
env -u KNOTWISE_PATH PATH="$(dirname "$program"):$PATH" KNOTWISE_REQUIRE_PROGRAM=true \
    R_PROFILE="$work/profile.R" _R_CHECK_SYSTEM_CLOCK_=false _R_CHECK_FORCE_SUGGESTS_=true \
    R CMD check --no-manual "$tarball" >check.log 2>&1 || status=$?
cat check.log
if [ "$status" -ne 0 ] || grep -Eq '^Status: .*(ERROR|WARNING)' check.log; then
    for f in knotwise.Rcheck/tests/*.Rout.fail; do
        [ -e "$f" ] && tail -n 60 "$f"
    done
    echo "r/check.sh: R CMD check found errors or warnings" >&2
    exit 1
fi
