#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for SECONDS (default
# 30) on a copy of its committed seeds. Exits non-zero on the first crash.
#   sh tests/fuzz/run.sh [SECONDS] [TARGET...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
out=${FUZZ_OUT:-$repo/build/fuzz}
seconds=${1:-30}
[ $# -gt 0 ] && shift
targets=${*:-form extension folder trace registry config}
mkdir -p "$out"

flags="-std=c++20 -g -O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -I$repo/src $(pkg-config --cflags libmicrohttpd)"
units="settings text form_parser file_store request registry upload_handler routes http_adapter service"
for unit in $units; do
    clang++ $flags -fsanitize=fuzzer-no-link -c "$repo/src/$unit.cpp" -o "$out/$unit.o"
done

for t in $targets; do
    upper=$(echo "$t" | tr a-z A-Z)
    bin="$out/fuzz_$t"
    clang++ $flags -fsanitize=fuzzer -DFUZZ_$upper "$here/fuzz_targets.cpp" \
        $(for u in $units; do printf '%s ' "$out/$u.o"; done) $(pkg-config --libs libmicrohttpd) -o "$bin"
    work="$out/corpus_$t"
    mkdir -p "$work"
    cp "$here/corpus/$t"/* "$work"/ 2>/dev/null || true
    echo "== fuzz_$t for ${seconds}s"
    (cd "$out" && "$bin" -max_total_time="$seconds" -print_final_stats=1 "$work" 2>"$out/fuzz_$t.log") || {
        tail -40 "$out/fuzz_$t.log"; echo "fuzz_$t found a crash; input saved in $out" >&2; exit 1; }
    grep -E "^Done|stat::number_of_executed_units" "$out/fuzz_$t.log" | head -2
done
