#!/usr/bin/env bash
# fuzz/run.sh SECONDS [libFuzzer options...]: builds the libFuzzer target of the whole
# program in build/fuzz (clang++, AddressSanitizer, UndefinedBehaviorSanitizer) and fuzzes it
# for SECONDS, starting from fuzz/corpus. Exits non-zero on any finding: a crash, an internal
# check's abort, a sanitizer report, a leak, a timeout (a hang) or running out of memory.
# Artifacts (the inputs that failed) are kept in build/fuzz/artifacts; inputs that reached
# new code in build/fuzz/corpus.
#
# Environment: FUZZ_JOBS parallel fuzzing processes (default: half the cores, at most 8),
# FUZZ_TIMEOUT seconds allowed for one input (default 10; runs take well under 0.1 s).
set -euo pipefail

seconds=${1:?usage: fuzz/run.sh SECONDS [libFuzzer options...]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-"$root/build/fuzz"}

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
install_packages() {
    echo "installing: $*"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$@" >/dev/null
}

command -v clang++ >/dev/null 2>&1 || install_packages clang
# libFuzzer ships with the compiler runtime, in a package of its own on Debian.
resource_dir=$(clang++ -print-resource-dir)
if [ ! -f "$resource_dir/lib/linux/libclang_rt.fuzzer-x86_64.a" ]; then
    major=$(clang++ -dumpversion | cut -d. -f1)
    install_packages "libclang-rt-$major-dev"
fi

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
      -DKNOTWISE_FUZZ=ON -DKNOTWISE_TESTS=OFF -DKNOTWISE_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target knotwise_fuzz

jobs=${FUZZ_JOBS:-$(( $(nproc) / 2 ))}
[ "$jobs" -ge 1 ] || jobs=1
[ "$jobs" -le 8 ] || jobs=8
timeout=${FUZZ_TIMEOUT:-10}

mkdir -p "$build/corpus" "$build/artifacts"
rm -rf "$build"/artifacts/* "$build/tmp"
# The harness's scratch folders, and fork mode's, go here and not in /tmp: a worker that
# crashed cannot remove its own.
mkdir -p "$build/tmp"
export TMPDIR="$build/tmp"
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Fork mode: the parent hands out slices of the time to the workers, merges what they find
# into the first corpus folder and stops at the first finding with a non-zero status;
# timeouts and running out of memory count as findings too.
cd "$build"
status=0
./knotwise_fuzz -fork="$jobs" -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0 \
    -max_total_time="$seconds" -timeout="$timeout" \
    -rss_limit_mb=2048 -max_len=1200 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/" "$@" \
    "$build/corpus" "$root/fuzz/corpus" || status=$?

findings=$(ls "$build/artifacts" 2>/dev/null | wc -l)
if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
    echo "fuzzing found a problem (status $status); inputs in $build/artifacts:"
    ls -l "$build/artifacts"
    echo "reproduce one with: $build/knotwise_fuzz INPUT"
    echo "or with the program: KNOTWISE_FUZZ_DUMP=DIR $build/knotwise_fuzz INPUT, then"
    echo "  knotwise DIR/data.txt out.txt < DIR/answers.txt"
    exit 1
fi
rm -rf "$build/tmp"
echo "fuzzing for $seconds s found nothing"
