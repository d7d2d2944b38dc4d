#!/bin/sh
# Upload benchmarks against the release build; run as `make bench`.
# Work files go to BENCH_DIR (default: build/bench-run, on the same disk as
# the repository), so dd and the service write to the same disk.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
exe=${BENCH_EXE:-$here/build/release/photo-intake}
dir=${BENCH_DIR:-$here/build/bench-run}
port=${BENCH_PORT:-5099}
rm -rf "$dir"; mkdir -p "$dir/app"
cp "$exe" "$dir/app/photo-intake"
runs=0

# Each run gets a store of its own: ext4 is slow to hand out inodes near many
# that were deleted moments ago, which a cleaned-up store would measure.
start() {
    runs=$((runs + 1)); store="$dir/store-$runs"; mkdir -p "$store"
    printf '{"upload_root": "%s", "port": %s}' "$store" "$port" > "$dir/app/config.json"
    "$dir/app/photo-intake" > "$dir/trace.txt" 2> "$dir/errors.txt" &
    pid=$!
    for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && return; sleep 0.05; done
    echo "service did not start" >&2; exit 1
}
stop() { kill "$pid"; wait "$pid" || true; }
hwm() { awk '/VmHWM/ {print $2 " kB"}' "/proc/$pid/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }

echo "== multipart parser alone (1 GiB in memory)"
"$here/build/release/bench/parser_bench" 1024 65536

echo "== registry"
"$here/build/release/bench/registry_bench" "$dir/registry"

echo "== 1 GiB picture over loopback (3 rounds, dd and curl alternating; this disk's speed varies)"
truncate -s 1G "$dir/big.jpg"   # sparse: reading it costs the client no disk time
start
for round in 1 2 3; do
    sync
    dd_s=$(dd if=/dev/zero of="$dir/dd.bin" bs=1M count=1024 conv=fsync 2>&1 | tail -1 | sed 's/.*copied, \([0-9.]*\) s.*/\1/')
    rm -f "$dir/dd.bin"
    sync
    curl_s=$(curl -s -o "$dir/answer.json" -w '%{time_total}' -F project=bench -F device_id=big \
        -F "file=@$dir/big.jpg" "http://127.0.0.1:$port/upload")
    grep -q '"status":"ok"' "$dir/answer.json" || { echo "upload failed: $(cat "$dir/answer.json")"; exit 1; }
    rm -f "$(sed 's/.*"saved_as":"\([^"]*\)".*/\1/' "$dir/answer.json")"
    echo "round $round: dd $(echo "1024 / $dd_s" | bc) MiB/s, curl upload $(echo "1024 / $curl_s" | bc) MiB/s, curl/dd $(echo "scale=2; $dd_s / $curl_s" | bc)"
done
echo "server peak RSS (VmHWM): $(hwm)"
stop
rm -f "$dir/big.jpg"

echo "== 32 clients uploading 500 KB pictures for 10 s"
body="$dir/body.bin"
{
    printf -- '--b0undaryb0undary\r\nContent-Disposition: form-data; name="project"\r\n\r\nbench\r\n'
    printf -- '--b0undaryb0undary\r\nContent-Disposition: form-data; name="device_id"\r\n\r\nwrk-1\r\n'
    printf -- '--b0undaryb0undary\r\nContent-Disposition: form-data; name="file"; filename="p.jpg"\r\n\r\n'
    head -c 512000 /dev/urandom
    printf -- '\r\n--b0undaryb0undary--\r\n'
} > "$body"
start
ticks0=$(cpu_ticks)
BENCH_BODY="$body" wrk -t2 -c32 -d10s --latency -s "$here/bench/upload.lua" "http://127.0.0.1:$port/upload" \
    > "$dir/wrk.txt"
cat "$dir/wrk.txt"
stored=$(find "$store" -type f -name 'photo_*' | wc -l)
echo "stored files: $stored (wrk does not count the answers still in flight when it stops)"
echo "server CPU per upload: $(echo "scale=3; ($(cpu_ticks) - $ticks0) * 1000 / $(getconf CLK_TCK) / $stored" | bc) ms"
echo "server peak RSS (VmHWM): $(hwm)"
stop

echo "== /health with 128 slow uploads held open"
start
"$here/build/release/bench/slow_clients_bench" "$port" 128 0 "$pid"
stop
rm -rf "$dir"
