#!/bin/bash
# Builds the libFuzzer targets (CMake, clang) and runs each for SECONDS
# (default 30) on a copy of its committed seeds, as many side by side as
# there are cores (FUZZ_JOBS). Exits non-zero when any target found a crash.
# The walkers of files (jpeg, bmff) get inputs of up to FUZZ_FILE_MAX_LEN
# bytes (default 4 MiB), the others libFuzzer's default.
# SECONDS 0 only builds them (`make test-all` builds first, then tests).
#   sh tests/fuzz/run.sh [SECONDS] [TARGET...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
out=${FUZZ_OUT:-$repo/build/fuzz}
seconds=${1:-30}
[ $# -gt 0 ] && shift

cmake -S "$repo" -B "$out" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
    -DPHOTO_INTAKE_FUZZ=ON -DPHOTO_INTAKE_TESTS=OFF >"$out.configure.log" 2>&1 || {
    cat "$out.configure.log"; exit 1; }
cmake --build "$out" -j "$(nproc)" >"$out.build.log" 2>&1 || { tail -60 "$out.build.log"; exit 1; }

[ "$seconds" -eq 0 ] && exit 0

# Every target CMake built, unless some are named.
targets=${*:-$(cd "$out/tests/fuzz" && ls fuzz_* | grep -v '\.' | sed 's/^fuzz_//')}
jobs=${FUZZ_JOBS:-$(nproc)}

run_one() {
    t=$1
    bin="$out/tests/fuzz/fuzz_$t"
    work="$out/corpus_$t"
    mkdir -p "$work"
    cp "$here/corpus/$t"/* "$work"/ 2>/dev/null || true
    case $t in
    jpeg|bmff) len="-max_len=${FUZZ_FILE_MAX_LEN:-4194304}" ;;
    *) len="" ;;
    esac
    if (cd "$out" && "$bin" -max_total_time="$seconds" $len -print_final_stats=1 "$work" 2>"$out/fuzz_$t.log"); then
        echo "== fuzz_$t for ${seconds}s: $(grep -E '^stat::number_of_executed_units' "$out/fuzz_$t.log" | head -1)"
    else
        echo "== fuzz_$t for ${seconds}s: CRASH"
        tail -40 "$out/fuzz_$t.log"
        echo "fuzz_$t found a crash; input saved in $out" >&2
        : >"$out/fuzz_$t.failed"
    fi
}

rm -f "$out"/fuzz_*.failed
running=0
for t in $targets; do
    run_one "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait
! ls "$out"/fuzz_*.failed >/dev/null 2>&1
