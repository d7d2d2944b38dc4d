#!/bin/sh
# Benchmarks against the release build; run as `make bench`.
# Work files go to BENCH_DIR (default: build/bench-run, on the same disk as
# the repository), so dd, nginx and the service write to the same disk.
# BENCH_EXE runs another build of the service (to compare before and after).
# BENCH_PARTS picks parts (default all): parser registry big connections
# limit limit-big registry-size status dedup sha256 check capture tus export webhooks slow
# crowd (BENCH_CROWD: its device counts, default "1000 5000 10000") previews.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/wrk_summary.sh"
exe=${BENCH_EXE:-$here/build/release/photo-intake}
dir=${BENCH_DIR:-$here/build/bench-run}
port=${BENCH_PORT:-5099}
nginx_port=$((port + 1))
seconds=${BENCH_SECONDS:-10}
rm -rf "$dir"; mkdir -p "$dir/app"
cp "$exe" "$dir/app/photo-intake"
helper="$(dirname "$exe")/photo-intake-thumb"
[ -x "$helper" ] && cp "$helper" "$dir/app/photo-intake-thumb"
runs=0
want() { [ -z "${BENCH_PARTS:-}" ] || case " $BENCH_PARTS " in *" $1 "*) true ;; *) false ;; esac; }
pid=""; nginx_pid=""; receiver_pid=""
trap 'for p in "$pid" "$nginx_pid" "$receiver_pid"; do [ -n "$p" ] && kill "$p" 2>/dev/null; done; true' EXIT

# Every run starts from the same state of memory: the stores of earlier runs
# are removed and the page cache dropped (where allowed). On this machine a
# write into the page cache costs several times more once free memory has
# run out, which would favour whichever server ran first.
settle() {
    rm -rf "$dir"/store-* "$dir/nginx/root"
    sync
    echo 1 > /proc/sys/vm/drop_caches 2>/dev/null || true
}

# Each run gets a store of its own: ext4 is slow to hand out inodes near many
# that were deleted moments ago, which a cleaned-up store would measure.
# start [N]: with N, users.json holds N devices before the start.
start() {
    settle
    runs=$((runs + 1)); store="$dir/store-$runs"; mkdir -p "$store"
    rm -f "$dir/app/users.json"
    [ -n "${1:-}" ] && [ "$1" -gt 0 ] && awk -v n="$1" 'BEGIN {
        printf "{\n  \"users\": [\n"
        for (i = 0; i < n; i++) printf "    {\n      \"device_id\": \"prefill-%d\",\n      \"username\": \"User %d\",\n      \"device_label\": \"Cam %d\"\n    }%s\n", i, i, i, (i < n - 1 ? "," : "")
        printf "  ]\n}" }' > "$dir/app/users.json"
    printf '{"upload_root": "%s", "port": %s%s}' "$store" "$port" "${extra_keys:-}" > "$dir/app/config.json"
    "$dir/app/photo-intake" > "$dir/trace.txt" 2> "$dir/errors.txt" &
    pid=$!
    for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && return; sleep 0.05; done
    echo "service did not start" >&2; exit 1
}
stop() { kill "$pid"; wait "$pid" || true; pid=""; }
hwm() { awk '/VmHWM/ {print $2 " kB"}' "/proc/$pid/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# The highest Dirty: of /proc/meminfo while process $1 runs, in kB.
dirty_peak() {
    peak=0
    while [ -e "/proc/$1" ] && ! grep -q '^State:.*zombie' "/proc/$1/status" 2>/dev/null; do
        d=$(awk '/^Dirty:/ {print $2}' /proc/meminfo)
        [ "$d" -gt "$peak" ] && peak=$d
        sleep 0.05
    done
    echo "$peak"
}

if want parser; then
echo "== multipart parser alone (1 GiB in memory)"
"$here/build/release/bench/parser_bench" 1024 65536
fi

if want registry; then
echo "== registry"
"$here/build/release/bench/registry_bench" "$dir/registry"
fi

# big_pairs N: N pairs of dd and one 1 GiB upload, alternating; prints each
# pair and the median upload/dd.
big_pairs() {
    truncate -s 1G "$dir/big.jpg"   # sparse: reading it costs the client no disk time
    start
    cat "$dir/big.jpg" > /dev/null  # its page cache is filled once, before the pairs
    : > "$dir/ratios"
    for round in $(seq "$1"); do
        sync
        dd_s=$(dd if=/dev/zero of="$dir/dd.bin" bs=1M count=1024 conv=fsync 2>&1 | tail -1 | sed 's/.*copied, \([0-9.]*\) s.*/\1/')
        rm -f "$dir/dd.bin"
        sync
        # A byte of its own each round, so that deduplication never finds it.
        printf '%s' "$round" | dd of="$dir/big.jpg" bs=1 seek=0 conv=notrunc 2>/dev/null
        curl -s -o "$dir/answer.json" -w '%{time_total}' -F project=bench -F device_id=big \
            -F "file=@$dir/big.jpg" "http://127.0.0.1:$port/upload" > "$dir/curl_s" &
        curl_pid=$!
        dirty=$(dirty_peak "$curl_pid")
        wait "$curl_pid"
        curl_s=$(cat "$dir/curl_s")
        grep -q '"status":"ok"' "$dir/answer.json" || { echo "upload failed: $(cat "$dir/answer.json")"; exit 1; }
        rm -f "$(sed 's/.*"saved_as":"\([^"]*\)".*/\1/' "$dir/answer.json")"
        ratio=$(echo "scale=2; $dd_s / $curl_s" | bc)
        echo "$ratio" >> "$dir/ratios"
        echo "pair $round: dd $(echo "1024 / $dd_s" | bc) MiB/s, upload $(echo "1024 / $curl_s" | bc) MiB/s, upload/dd $ratio, peak Dirty $((dirty / 1024)) MiB"
    done
    echo "median upload/dd: $(median < "$dir/ratios")"
    echo "server peak RSS (VmHWM): $(hwm)"
    stop
    rm -f "$dir/big.jpg"
}

if want big; then
echo "== 1 GiB picture over loopback against dd conv=fsync (pairs alternating; this disk's speed varies)"
big_pairs 5
fi

# The same 500 KB of picture bytes: in a multipart body for the service, as a
# PUT body for nginx, which writes each into a file of its own (no sync).
head -c 512000 /dev/urandom > "$dir/picture.bin"
body="$dir/body.bin"
sh "$here/bench/multipart_body.sh" "$dir/picture.bin" > "$body"
mkdir -p "$dir/nginx/logs" "$dir/nginx/tmp"
cat > "$dir/nginx/nginx.conf" <<EOF
user root;
worker_processes auto;
daemon off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/logs/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $dir/nginx/tmp;
    client_max_body_size 0;
    server {
        listen 127.0.0.1:$nginx_port;
        location /up/ {
            root $dir/nginx/root;
            dav_methods PUT;
            create_full_put_path on;
        }
    }
}
EOF


# The machine's durable limit (bench/durable_receiver), for the limit parts:
# start_receiver [ordered] starts it on an empty folder, stop_receiver stops it.
receiver_port=$((port + 2))
start_receiver() {
    settle; mkdir -p "$dir/receiver"
    "$here/build/release/bench/durable_receiver" "$receiver_port" "$dir/receiver" ${1:-} &
    receiver_pid=$!
    for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$receiver_port/" --data x && break; sleep 0.05; done
}
stop_receiver() {
    kill "$receiver_pid"; wait "$receiver_pid" 2>/dev/null || true; receiver_pid=""
    rm -rf "$dir/receiver"
}

if want limit; then
# The durable limit: a receiver that only writes and fsyncs each body and its
# folder. Every figure here is a ratio to it, in the same run. The same
# receiver "ordered" (unnamed file, fsync, link, folder fsync: the order the
# service keeps) shows what that order costs by itself. Each round starts
# with the next peer, so none is always the one to find the disk fresh.
# limit_receiver [ordered]: sets rate and cpu
limit_receiver() {
    start_receiver ${1:-}
    ticks0=$(cpu_ticks "$receiver_pid"); n0=$(ls "$dir/receiver" | wc -l)
    BENCH_BODY="$body" wrk -t2 -c32 -d"${seconds}s" --latency -s "$here/bench/upload.lua" \
        "http://127.0.0.1:$receiver_port/upload" > "$dir/wrk-peer.txt"
    ticks1=$(cpu_ticks "$receiver_pid"); n=$(( $(ls "$dir/receiver" | wc -l) - n0 ))
    stop_receiver
    cpu="; CPU $(echo "scale=2; ($ticks1 - $ticks0) * 1000 / $(getconf CLK_TCK) / $n" | bc) ms per upload"
}
limit_service() {
    start
    ticks0=$(cpu_ticks "$pid")
    BENCH_BODY="$body" wrk -t2 -c32 -d"${seconds}s" --latency -s "$here/bench/upload.lua" \
        "http://127.0.0.1:$port/upload" > "$dir/wrk-peer.txt"
    ticks1=$(cpu_ticks "$pid")
    stop
    n=$(find "$store" -type f -name 'photo_*' | wc -l)
    cpu="; CPU $(echo "scale=2; ($ticks1 - $ticks0) * 1000 / $(getconf CLK_TCK) / $n" | bc) ms per upload"
}
limit_nginx() {
    settle; mkdir -p "$dir/nginx/root/up"
    nginx -c "$dir/nginx/nginx.conf" -p "$dir/nginx" &
    nginx_pid=$!
    for _ in $(seq 100); do [ -s "$dir/nginx/nginx.pid" ] && break; sleep 0.05; done
    sleep 0.2
    BENCH_FILE="$dir/picture.bin" wrk -t2 -c32 -d"${seconds}s" --latency -s "$here/bench/put.lua" \
        "http://127.0.0.1:$nginx_port/up/" > "$dir/wrk-peer.txt"
    kill "$nginx_pid"; wait "$nginx_pid" || true; nginx_pid=""
    cpu=" (no fsync)"
}
echo "== the durable limit: 32 connections of 500 KB, receiver / ordered receiver / service / nginx, ${seconds} s each, each round starting with the next"
peers="receiver ordered service nginx"
for round in 1 2 3 4; do
    for peer in $peers; do
        case $peer in
            receiver) limit_receiver ;;
            ordered) limit_receiver ordered ;;
            service) limit_service ;;
            nginx) limit_nginx ;;
        esac
        rate=$(awk '/^Requests\/sec/ {print $2}' "$dir/wrk-peer.txt")
        case $peer in
            receiver) rate_receiver=$rate ;;
            ordered) rate_ordered=$rate ;;
            service) rate_service=$rate ;;
            nginx) rate_nginx=$rate ;;
        esac
        echo "round $round, $peer: $(wrk_summary "$dir/wrk-peer.txt")$cpu"
    done
    echo "round $round: service/receiver $(echo "scale=2; $rate_service / $rate_receiver" | bc)," \
        "service/ordered $(echo "scale=2; $rate_service / $rate_ordered" | bc)," \
        "service/nginx $(echo "scale=2; $rate_service / $rate_nginx" | bc)"
    peers="${peers#* } ${peers%% *}"
done
fi

if want limit-big; then
# 1 GiB to the durable limit and to the service, alternating, each after a
# sync and a pause so that neither finds the disk busy with the other's
# bytes. Both with Expect: off (the receiver never sends 100 Continue).
echo "== the durable limit, 1 GiB: receiver (PUT body) / service (form upload), rounds alternating"
truncate -s 1G "$dir/big.jpg"
cat "$dir/big.jpg" > /dev/null
: > "$dir/ratios"
for round in 1 2 3; do
    start_receiver
    sleep 2
    receiver_s=$(curl -s -o /dev/null -w '%{time_total}' -H 'Expect:' -T "$dir/big.jpg" "http://127.0.0.1:$receiver_port/big")
    stop_receiver
    start
    sync; sleep 2
    printf '%s' "$round" | dd of="$dir/big.jpg" bs=1 seek=0 conv=notrunc 2>/dev/null
    service_s=$(curl -s -o "$dir/answer.json" -w '%{time_total}' -H 'Expect:' -F project=bench -F device_id=big \
        -F "file=@$dir/big.jpg" "http://127.0.0.1:$port/upload")
    grep -q '"status":"ok"' "$dir/answer.json" || { echo "upload failed: $(cat "$dir/answer.json")"; exit 1; }
    rss=$(hwm)
    stop
    ratio=$(echo "scale=2; $receiver_s / $service_s" | bc)
    echo "$ratio" >> "$dir/ratios"
    echo "round $round: receiver $(echo "1024 / $receiver_s" | bc) MiB/s, service $(echo "1024 / $service_s" | bc) MiB/s, service/receiver $ratio, service peak RSS $rss"
done
echo "median service/receiver: $(median < "$dir/ratios")"
rm -f "$dir/big.jpg"
fi

if want connections; then
for c in 32 64 128; do
    echo "== $c connections uploading 500 KB pictures, ${seconds} s each, service then nginx"
    start
    ticks0=$(cpu_ticks "$pid")
    if [ "$c" = 32 ]; then
        "$here/build/release/bench/slow_clients_bench" "$port" 0 0 0 $((seconds * 30)) health > "$dir/health.txt" &
        probe=$!
        "$here/build/release/bench/slow_clients_bench" "$port" 0 0 0 $((seconds * 30)) metrics > "$dir/metrics.txt" &
        probe_metrics=$!
    fi
    BENCH_BODY="$body" wrk -t2 -c"$c" -d"${seconds}s" --latency -s "$here/bench/upload.lua" \
        "http://127.0.0.1:$port/upload" > "$dir/wrk.txt"
    [ "$c" = 32 ] && wait "$probe" "$probe_metrics"
    ticks1=$(cpu_ticks "$pid")
    stop
    stored=$(find "$store" -type f -name 'photo_*' | wc -l)
    sums=$(find "$store" -type f -name 'photo_*' -exec md5sum {} + | awk '{print $1}' | sort -u)
    [ "$sums" = "$(md5sum < "$dir/picture.bin" | awk '{print $1}')" ] || { echo "a stored photo differs from what was sent"; exit 1; }
    echo "service: $(wrk_summary "$dir/wrk.txt"); stored $stored photos, all byte-exact; CPU $(echo "scale=2; ($ticks1 - $ticks0) * 1000 / $(getconf CLK_TCK) / $stored" | bc) ms per upload"
    [ "$c" = 32 ] && echo "  /health meanwhile: $(grep 'GET /health' "$dir/health.txt" | sed 's/ \+/ /g')"
    [ "$c" = 32 ] && echo "  /metrics meanwhile: $(grep 'GET /metrics' "$dir/metrics.txt" | sed 's/ \+/ /g')"

    settle; mkdir -p "$dir/nginx/root/up"
    nginx -c "$dir/nginx/nginx.conf" -p "$dir/nginx" &
    nginx_pid=$!
    for _ in $(seq 100); do [ -s "$dir/nginx/nginx.pid" ] && break; sleep 0.05; done
    sleep 0.2
    workers=$(pgrep -P "$nginx_pid" | tr '\n' ' ')
    nticks0=0; for w in $nginx_pid $workers; do nticks0=$((nticks0 + $(cpu_ticks "$w"))); done
    BENCH_FILE="$dir/picture.bin" wrk -t2 -c"$c" -d"${seconds}s" --latency -s "$here/bench/put.lua" \
        "http://127.0.0.1:$nginx_port/up/" > "$dir/wrk-nginx.txt"
    nticks1=0; for w in $nginx_pid $workers; do nticks1=$((nticks1 + $(cpu_ticks "$w"))); done
    kill "$nginx_pid"; wait "$nginx_pid" || true; nginx_pid=""
    nstored=$(find "$dir/nginx/root" -type f | wc -l)
    echo "nginx:   $(wrk_summary "$dir/wrk-nginx.txt"); stored $nstored files; CPU $(echo "scale=2; ($nticks1 - $nticks0) * 1000 / $(getconf CLK_TCK) / $nstored" | bc) ms per upload"
done
fi

if want registry-size; then
echo "== registry size: 32 connections uploading 500 KB, ${seconds} s each, users.json prefilled"
for n in 0 10000 100000; do
    start "$n"
    BENCH_BODY="$body" wrk -t2 -c32 -d"${seconds}s" --latency -s "$here/bench/upload.lua" \
        "http://127.0.0.1:$port/upload" > "$dir/wrk.txt"
    echo "$n devices, one device uploading: $(wrk_summary "$dir/wrk.txt"); RSS $(awk '/VmRSS/ {print $2 " kB"}' "/proc/$pid/status")"
    stop
    # wrk builds each of these bodies in Lua, which caps it near 250/s for
    # 500 KB: 50 KB pictures keep the client out of the measurement.
    start "$n"
    head -c 51200 "$dir/picture.bin" > "$dir/picture-50k.bin"
    BENCH_PICTURE="$dir/picture-50k.bin" wrk -t2 -c32 -d"${seconds}s" --latency -s "$here/bench/upload_new_devices.lua" \
        "http://127.0.0.1:$port/upload" > "$dir/wrk.txt"
    echo "$n devices, a new device per upload (50 KB): $(wrk_summary "$dir/wrk.txt"); RSS $(awk '/VmRSS/ {print $2 " kB"}' "/proc/$pid/status")"
    stop
done
fi

if want status; then
echo "== /status and /status.json with 10,000 devices in the registry, under 32 connections uploading 500 KB"
extra_keys=', "status_page": true'
start 10000
"$here/build/release/bench/slow_clients_bench" "$port" 0 0 0 $((seconds * 20)) /status > "$dir/status.txt" &
p1=$!
"$here/build/release/bench/slow_clients_bench" "$port" 0 0 0 $((seconds * 20)) /status.json > "$dir/status-json.txt" &
p2=$!
BENCH_BODY="$body" wrk -t2 -c32 -d"${seconds}s" --latency -s "$here/bench/upload.lua" "http://127.0.0.1:$port/upload" > "$dir/wrk.txt"
wait "$p1" "$p2"
echo "uploads meanwhile: $(wrk_summary "$dir/wrk.txt")"
grep 'GET /status' "$dir/status.txt" "$dir/status-json.txt" | sed 's/^[^:]*://; s/ \+/ /g'
stop
extra_keys=""
fi

if want dedup; then
ub="$here/build/release/bench/upload_bench"
echo "== deduplicate off and on: 32 connections uploading 500 KB, distinct bytes each, ${seconds} s each (off, on, off, on)"
for keys in "" ', "deduplicate": true' "" ', "deduplicate": true'; do
    extra_keys=$keys
    start
    ticks0=$(cpu_ticks "$pid")
    "$ub" "$port" 32 "$seconds" 512000 distinct > "$dir/ub.txt" || true
    ticks1=$(cpu_ticks "$pid")
    stop
    stored=$(find "$store" -type f -name 'photo_*' | wc -l)
    echo "deduplicate $([ -n "$keys" ] && echo on || echo off): $(cat "$dir/ub.txt"); stored $stored; CPU $(echo "scale=3; ($ticks1 - $ticks0) * 1000 / $(getconf CLK_TCK) / $stored" | bc) ms per upload"
done
for keys in "" ', "deduplicate": true'; do
    extra_keys=$keys
    echo "== 1 GiB upload against dd conv=fsync, deduplicate $([ -n "$keys" ] && echo on || echo off)"
    big_pairs 3
done
echo "== a burst of 1,000 repeats of one 500 KB photo over 32 connections"
extra_keys=', "deduplicate": true'
start
"$ub" "$port" 1 30 512000 same 1 > /dev/null
ticks0=$(cpu_ticks "$pid")
"$ub" "$port" 32 60 512000 same 1000
ticks1=$(cpu_ticks "$pid")
stop
echo "photos stored: $(find "$store" -type f -name 'photo_*' | wc -l); CPU $(echo "scale=3; ($ticks1 - $ticks0) * 1000 / $(getconf CLK_TCK) / 1000" | bc) ms per repeat"
extra_keys=""
fi

if want sha256; then
echo "== 32 connections uploading 500 KB, without and with the sha256 field (deduplicate off), rounds rotating"
sh "$here/bench/multipart_body.sh" "$dir/picture.bin" wrk-1 sha256 > "$dir/body-sha.bin"
for round in 1 2 3; do
    for variant in plain sha256; do
        b=$body; [ "$variant" = sha256 ] && b="$dir/body-sha.bin"
        start
        BENCH_BODY="$b" wrk -t2 -c32 -d"${seconds}s" --latency -s "$here/bench/upload.lua" \
            "http://127.0.0.1:$port/upload" > "$dir/wrk.txt"
        stop
        echo "round $round, $variant: $(wrk_summary "$dir/wrk.txt")"
    done
done
fi

if want check; then
echo "== POST /photos/check of 1,000 photos (500 of them stored) with 100,000 photos indexed"
settle
store="$dir/store-check"; mkdir -p "$store"
"$here/build/release/bench/check_store" "$store" 100000 "$dir/check.json"
printf '{"upload_root": "%s", "port": %s, "deduplicate": true}' "$store" "$port" > "$dir/app/config.json"
"$dir/app/photo-intake" > "$dir/trace.txt" 2> "$dir/errors.txt" &
pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.05; done
sync; echo 1 > /proc/sys/vm/drop_caches 2>/dev/null || true
: > "$dir/check_ms"
for i in $(seq 11); do
    curl -s -o "$dir/check_answer.json" -w '%{time_total}\n' -H 'Content-Type: application/json' \
        --data-binary "@$dir/check.json" "http://127.0.0.1:$port/photos/check" | awk '{print $1 * 1000}' >> "$dir/check_ms"
done
found=$(grep -o '"saved_as":"' "$dir/check_answer.json" | wc -l)
echo "first (index not cached): $(head -1 "$dir/check_ms") ms; median of the rest: $(tail -n +2 "$dir/check_ms" | median) ms; $found of 1000 found stored"
stop
rm -rf "$store"
fi

if want capture; then
echo "== 32 connections uploading a 500 KB JPEG with EXIF, folder_date arrival and capture, rounds rotating"
"$here/build/release/bench/media_bench" jpeg "$dir/exif.jpg"
sh "$here/bench/multipart_body.sh" "$dir/exif.jpg" > "$dir/body-exif.bin"
for round in 1 2 3; do
    for mode in arrival capture; do
        extra_keys=", \"folder_date\": \"$mode\""
        start
        BENCH_BODY="$dir/body-exif.bin" wrk -t2 -c32 -d"${seconds}s" --latency -s "$here/bench/upload.lua" \
            "http://127.0.0.1:$port/upload" > "$dir/wrk.txt"
        stop
        echo "round $round, $mode: $(wrk_summary "$dir/wrk.txt"); day folders: $(ls "$store/bench" | tr '\n' ' ')"
    done
done
extra_keys=""
echo "== the capture date of a 1 GiB MP4 with its moov box at the end"
"$here/build/release/bench/media_bench" mp4 "$dir"
fi

if want tus; then
extra_keys=', "resumable": true'
if [ -z "${BENCH_TUS_BIG_ONLY:-}" ]; then
echo "== resumable uploads: 32 connections of 500 KB, creation-with-upload (one POST each) against the form POST, rounds rotating"
for round in 1 2 3; do
    start
    BENCH_BODY="$body" wrk -t2 -c32 -d"${seconds}s" --latency -s "$here/bench/upload.lua" \
        "http://127.0.0.1:$port/upload" > "$dir/wrk.txt"
    stop
    form_rate=$(awk '/^Requests\/sec/ {print $2}' "$dir/wrk.txt")
    echo "round $round, form:  $(wrk_summary "$dir/wrk.txt")"
    start
    BENCH_FILE="$dir/picture.bin" wrk -t2 -c32 -d"${seconds}s" --latency -s "$here/bench/tus_create.lua" \
        "http://127.0.0.1:$port/files/" > "$dir/wrk.txt"
    stop
    sums=$(find "$store" -type f -name 'photo_*' -exec md5sum {} + | awk '{print $1}' | sort -u)
    [ "$sums" = "$(md5sum < "$dir/picture.bin" | awk '{print $1}')" ] || { echo "a stored photo differs from what was sent"; exit 1; }
    tus_rate=$(awk '/^Requests\/sec/ {print $2}' "$dir/wrk.txt")
    echo "round $round, tus:   $(wrk_summary "$dir/wrk.txt"); $(find "$store" -type f -name 'photo_*' | wc -l) photos, all byte-exact; tus/form $(echo "scale=2; $tus_rate / $form_rate" | bc)"
done
fi
echo "== resumable uploads: 1 GiB through tus in 8 MiB chunks against the form upload, five rounds, which goes first alternating"
# This disk's speed swings by a third from one upload to the next, and an
# upload right after another finds the disk still busy with the first one:
# each upload starts after a pause, the order alternates, the median counts.
truncate -s 1G "$dir/big.jpg"
start
cat "$dir/big.jpg" > /dev/null
form_upload() {
    sync; sleep 2
    form_s=$(curl -s -o "$dir/answer.json" -w '%{time_total}' -F project=bench -F device_id=big \
        -F "file=@$dir/big.jpg" "http://127.0.0.1:$port/upload")
    rm -f "$(sed 's/.*"saved_as":"\([^"]*\)".*/\1/' "$dir/answer.json")"
}
tus_upload() {
    sync; sleep 2
    set -- $("$here/build/release/bench/tus_bench" "$port" "$dir/big.jpg" 8388608)
    tus_s=$1
    cmp -s "$2" "$dir/big.jpg" || { echo "the photo stored through tus differs"; exit 1; }
    rm -f "$2"
}
: > "$dir/ratios.txt"
for round in 1 2 3 4 5; do
    printf '%s' "$round" | dd of="$dir/big.jpg" bs=1 seek=0 conv=notrunc 2>/dev/null
    if [ $((round % 2)) -eq 1 ]; then form_upload; tus_upload; first=form; else tus_upload; form_upload; first=tus; fi
    ratio=$(echo "scale=2; $form_s / $tus_s" | bc)
    echo "$ratio" >> "$dir/ratios.txt"
    echo "round $round ($first first): form $(echo "1024 / $form_s" | bc) MiB/s, tus $(echo "1024 / $tus_s" | bc) MiB/s, tus/form $ratio"
done
echo "median tus/form: $(median < "$dir/ratios.txt")"
echo "the disk alone, 1 GiB written as the service writes an upload, synced once against synced every 8 MiB (three runs):"
for run in 1 2 3; do sync; sleep 2; "$here/build/release/bench/chunked_sync" "$dir/chunked.bin" 1024 8388608; done
echo "server peak RSS (VmHWM): $(hwm)"
stop
rm -f "$dir/big.jpg"
extra_keys=""
fi

if want export; then
# A day of 2,000 photos of 3 MB as one ZIP (GET /export.zip) against cat of
# the same files to /dev/null, with the page cache dropped (cold) and filled
# (warm); then 32 connections uploading 500 KB with and without an export
# being read at the same time.
photos=${BENCH_EXPORT_PHOTOS:-2000}
echo "== export: a day of $photos photos of 3 MB as a ZIP against cat of the same files"
extra_keys=', "status_page": true, "export": true'
start
day="$store/Site/2026-11-05_Cam 1"; mkdir -p "$day"
head -c 3000000 /dev/urandom > "$dir/photo-3m.bin"
for i in $(seq "$photos"); do
    # Distinct bytes per photo: the first 16 bytes are its number.
    { printf '%016d' "$i"; tail -c +17 "$dir/photo-3m.bin"; } > "$day/photo_$((1793900000000 + i)).jpg"
done
sync
url="http://127.0.0.1:$port/export.zip?project=Site&date=2026-11-05"
now() { date +%s.%N; }
drop_cache() {
    sync
    if ! echo 3 > /proc/sys/vm/drop_caches 2>/dev/null; then
        python3 -c 'import os, sys
for p in sys.argv[1:]:
    fd = os.open(p, os.O_RDONLY); os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED); os.close(fd)' "$day"/photo_*
    fi
}
drop_cache
t0=$(now)
while [ "$(curl -s -o /dev/null -w '%{http_code}' -I "$url")" = 503 ]; do :; done
t1=$(now)
echo "first export of the day, its photos' CRC-32 and SHA-256 worked out (cold): $(echo "$t1 - $t0" | bc) s"
bytes=$(du -cb "$day"/photo_* | tail -1 | cut -f1)
mbs() { echo "scale=0; $bytes / 1000000 / ($2 - $1)" | bc; }
for cache in cold warm; do
    for round in 1 2; do
        [ "$cache" = cold ] && drop_cache
        [ "$cache" = warm ] && cat "$day"/photo_* > /dev/null
        t0=$(now); cat "$day"/photo_* > /dev/null; t1=$(now)
        [ "$cache" = cold ] && drop_cache
        t2=$(now); size=$(curl -s -o /dev/null -w '%{size_download}' "$url"); t3=$(now)
        echo "$cache, round $round: cat $(mbs "$t0" "$t1") MB/s, export $(mbs "$t2" "$t3") MB/s ($size bytes), export/cat $(echo "scale=2; ($t1 - $t0) / ($t3 - $t2)" | bc)"
    done
done
echo "server peak RSS (VmHWM): $(hwm)"
echo "== export: 32 connections uploading 500 KB, without and with an export being read"
for with in no yes no yes; do
    exporter=""
    if [ "$with" = yes ]; then
        ( while :; do curl -s -o /dev/null "$url" || break; done ) &
        exporter=$!
        sleep 1
    fi
    BENCH_BODY="$body" wrk -t2 -c32 -d"${seconds}s" --latency -s "$here/bench/upload.lua" "http://127.0.0.1:$port/upload" > "$dir/wrk.txt"
    [ -n "$exporter" ] && { kill "$exporter"; wait "$exporter" 2>/dev/null || true; }
    echo "export meanwhile: $with: $(wrk_summary "$dir/wrk.txt")"
done
stop
rm -f "$dir/photo-3m.bin"
extra_keys=""
fi

if want webhooks; then
# A webhook to a loopback receiver (bench/webhook_receiver.py, 204 to every
# POST) against none, and to a port where nothing listens (every attempt
# refused, the events retried), 32 connections of 500 KB; rounds rotating.
echo "== webhooks: 32 connections of 500 KB, no webhook / receiver up / receiver down, rounds rotating"
webhook_port=$((port + 3))
head -c 32 /dev/urandom | base64 | sed 's/^/whsec_/' > "$dir/app/hook.secret"
python3 "$here/bench/webhook_receiver.py" "$webhook_port" "$dir/webhook-count" &
receiver_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$webhook_port/" --data x && break; sleep 0.05; done
modes="none up down"
for round in 1 2 3; do
    for mode in $modes; do
        case $mode in
            none) extra_keys="" ;;
            up) extra_keys=", \"webhooks\": [{\"url\": \"http://127.0.0.1:$webhook_port/hook\", \"events\": [\"photo.stored\"], \"secret_file\": \"hook.secret\"}]" ;;
            down) extra_keys=", \"webhooks\": [{\"url\": \"http://127.0.0.1:$((port + 4))/hook\", \"events\": [\"photo.stored\"], \"secret_file\": \"hook.secret\"}]" ;;
        esac
        start
        BENCH_BODY="$body" wrk -t2 -c32 -d"${seconds}s" --latency -s "$here/bench/upload.lua" \
            "http://127.0.0.1:$port/upload" > "$dir/wrk.txt"
        photos=$(find "$store" -type f -name 'photo_*' | wc -l)
        note=""
        if [ "$mode" = up ]; then
            # Every event delivered within a few seconds of the last upload.
            for _ in $(seq 100); do
                pending=$(curl -s "http://127.0.0.1:$port/metrics" | awk '/^photo_intake_webhook_pending_events/ {print $2}')
                [ "$pending" = 0 ] && break; sleep 0.1
            done
            note="; $pending events pending after the run"
        fi
        if [ "$mode" = down ]; then
            note="; $(curl -s "http://127.0.0.1:$port/metrics" | awk '/^photo_intake_webhook_pending_events/ {print $2}') events waiting, outbox $(curl -s "http://127.0.0.1:$port/metrics" | awk '/^photo_intake_webhook_outbox_bytes/ {print $2}') bytes"
        fi
        stop
        rate=$(awk '/^Requests\/sec/ {print $2}' "$dir/wrk.txt")
        [ "$mode" = none ] && rate_none=$rate
        echo "round $round, $mode: $(wrk_summary "$dir/wrk.txt"); $photos photos$note${rate_none:+; /none $(echo "scale=2; $rate / $rate_none" | bc)}"
    done
    modes="${modes#* } ${modes%% *}"
done
kill "$receiver_pid"; wait "$receiver_pid" 2>/dev/null || true; receiver_pid=""
echo "receiver: $(cat "$dir/webhook-count" 2>/dev/null || echo 0) events received"
extra_keys=""
fi

if want crowd; then
# A site's crowd at the end of a shift: N devices connect within 2 s, each
# sends a 1 MB photo in equal slices every 0.5 s over 30 s, and reads its
# answer; /health is asked every 100 ms meanwhile. nginx (PUT into files,
# 8 workers, enough connections for the crowd) takes the same crowd in the
# same run. Both the client and the servers need a descriptor per device
# (the service two while a photo is staged): the limit is raised as far as
# the hard limit allows.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
echo "== crowd: N devices at once, 1 MB each in slices every 0.5 s over 30 s (descriptor limit $(ulimit -n))"
cat > "$dir/nginx/crowd.conf" <<EOF
user root;
worker_processes 8;
worker_rlimit_nofile $(ulimit -n);
daemon off;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/logs/error.log;
events { worker_connections $(( $(ulimit -n) / 8 )); }
http {
    access_log off;
    client_body_temp_path $dir/nginx/tmp;
    client_max_body_size 0;
    client_body_timeout 120s;
    server {
        listen 127.0.0.1:$nginx_port backlog=4096;
        location /up/ {
            root $dir/nginx/root;
            dav_methods PUT;
            create_full_put_path on;
        }
    }
}
EOF
for n in ${BENCH_CROWD:-1000 5000 10000}; do
    start
    line=$("$here/build/release/bench/crowd_bench" service "$port" "$n" 30 1000000 "$pid")
    stored=$(find "$store" -type f -name 'photo_*' -size 1000000c | wc -l)
    echo "service, $line; stored $stored whole"
    echo "  lines on standard error about the connection limit: $(grep -c 'connection limit' "$dir/errors.txt" || true)"
    stop
    settle; mkdir -p "$dir/nginx/root/up"
    nginx -c "$dir/nginx/crowd.conf" -p "$dir/nginx" &
    nginx_pid=$!
    for _ in $(seq 100); do [ -s "$dir/nginx/nginx.pid" ] && break; sleep 0.05; done
    sleep 0.3
    line=$("$here/build/release/bench/crowd_bench" nginx "$nginx_port" "$n" 30 1000000 $nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' '))
    kill "$nginx_pid"; wait "$nginx_pid" || true; nginx_pid=""
    echo "nginx,   $line; stored $(find "$dir/nginx/root" -type f -size 1000000c | wc -l) whole"
done
fi

if want previews; then
echo "== previews: the thumbnail helper on 12 MP JPEGs and HEICs, and 32 connections uploading 500 KB while thumbnails are made"
if ! command -v vips >/dev/null 2>&1 || [ ! -x "$dir/app/photo-intake-thumb" ]; then
    echo "skipped: needs the vips command (libvips-tools) and photo-intake-thumb beside the service"
else
    mkdir -p "$dir/photos"
    # Twelve distinct 12 MP photos of each kind (noise, the worst case for
    # a codec), made once.
    (cd "$dir/photos" && vips gaussnoise noise.v 4000 3000 && vips cast noise.v n8.v uchar &&
        vips bandjoin "n8.v n8.v n8.v" rgb.v && for i in $(seq 12); do
            vips linear rgb.v shifted.v 1 "$i" && vips cast shifted.v s8.v uchar &&
            vips copy s8.v "p$i.jpg[Q=90]" && vips copy s8.v "p$i.heic[Q=50,effort=0]"; done; rm -f ./*.v) > /dev/null 2>&1
    width=4
    for kind in jpg heic; do
        start_ns=$(date +%s%N)
        for f in "$dir"/photos/p*."$kind"; do
            "$dir/app/photo-intake-thumb" < "$f" > /dev/null 3> /dev/null || { echo "the helper failed on $f"; exit 1; }
        done
        one=$(echo "scale=2; 12 * 1000000000 / ($(date +%s%N) - $start_ns)" | bc)
        start_ns=$(date +%s%N)
        ls "$dir"/photos/p*."$kind" | xargs -P "$width" -I{} sh -c '"$1" < "$2" > /dev/null 3> /dev/null' _ \
            "$dir/app/photo-intake-thumb" {}
        wide=$(echo "scale=2; 12 * 1000000000 / ($(date +%s%N) - $start_ns)" | bc)
        peak=$( (/usr/bin/time -f '%M' "$dir/app/photo-intake-thumb" < "$dir/photos/p1.$kind" > /dev/null 3> /dev/null) 2>&1 | tail -1)
        echo "12 MP $kind: $one thumbnails/s one helper at a time, $wide/s with $width at a time; peak helper RSS $peak kB"
    done

    # Uploads without previews, then with previews while the queue makes
    # the thumbnails of 24 stored 12 MP photos (and of each upload).
    : > "$dir/preview-ratios.txt"
    for round in 1 2; do
        extra_keys=""
        start
        BENCH_BODY="$body" wrk -t2 -c32 -d"${seconds}s" --latency -s "$here/bench/upload.lua" \
            "http://127.0.0.1:$port/upload" > "$dir/wrk.txt"
        without=$(awk '/Requests\/sec/ {print $2}' "$dir/wrk.txt")
        stop
        extra_keys=', "status_page": true, "previews": true'
        start
        for f in "$dir"/photos/p*.jpg "$dir"/photos/p*.heic; do
            curl -s -o /dev/null -F project=bench -F device_id=cam -F "file=@$f" "http://127.0.0.1:$port/upload"
        done
        BENCH_BODY="$body" wrk -t2 -c32 -d"${seconds}s" --latency -s "$here/bench/upload.lua" \
            "http://127.0.0.1:$port/upload" > "$dir/wrk.txt"
        with=$(awk '/Requests\/sec/ {print $2}' "$dir/wrk.txt")
        made=$(curl -s "http://127.0.0.1:$port/metrics" | awk '/^photo_intake_previews_total/ {n += $2} END {print n}')
        stop
        ratio=$(echo "scale=2; $with / $without" | bc)
        echo "$ratio" >> "$dir/preview-ratios.txt"
        echo "round $round: uploads $without/s without previews, $with/s while thumbnails are made ($made helper runs), ratio $ratio"
    done
    echo "median ratio (target >= 0.9): $(median < "$dir/preview-ratios.txt")"
    extra_keys=""
fi
fi

if want slow; then
echo "== /health with 128 slow uploads held open"
start
"$here/build/release/bench/slow_clients_bench" "$port" 128 0 "$pid"
stop
fi
rm -rf "$dir"
