#!/bin/sh
# Builds the libFuzzer targets (CMake, clang) and runs each for SECONDS
# (default 30) on a copy of its committed seeds. Exits non-zero on the first
# crash. The walkers of files (jpeg, bmff) get inputs of up to
# FUZZ_FILE_MAX_LEN bytes (default 4 MiB), the others libFuzzer's default.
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

# Every target CMake built, unless some are named.
targets=${*:-$(cd "$out/tests/fuzz" && ls fuzz_* | grep -v '\.' | sed 's/^fuzz_//')}
for t in $targets; do
    bin="$out/tests/fuzz/fuzz_$t"
    work="$out/corpus_$t"
    mkdir -p "$work"
    cp "$here/corpus/$t"/* "$work"/ 2>/dev/null || true
    case $t in
    jpeg|bmff) len="-max_len=${FUZZ_FILE_MAX_LEN:-4194304}" ;;
    *) len="" ;;
    esac
    echo "== fuzz_$t for ${seconds}s $len"
    (cd "$out" && "$bin" -max_total_time="$seconds" $len -print_final_stats=1 "$work" 2>"$out/fuzz_$t.log") || {
        tail -40 "$out/fuzz_$t.log"; echo "fuzz_$t found a crash; input saved in $out" >&2; exit 1; }
    grep -E "^Done|stat::number_of_executed_units" "$out/fuzz_$t.log" | head -2
done
