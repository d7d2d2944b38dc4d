#!/bin/sh
# Two instances sharing one registry and one store on a GlusterFS volume
# (mounted twice on loopback) against one instance on local disk: locked
# registry saves per second, upload latency through nginx, and the requests
# that fail while one instance is killed. Run as root: `make bench-cluster`.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/wrk_summary.sh"
exe="$here/build/release/photo-intake"
rb="$here/build/release/bench/registry_bench"
dir=${BENCH_DIR:-$here/build/bench-cluster}
port=${BENCH_PORT:-5199}
rm -rf "$dir"; mkdir -p "$dir/g"
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    sh "$here/tests/cluster/gluster.sh" down "$dir/g"
}
trap cleanup EXIT
sh "$here/tests/cluster/gluster.sh" up "$dir/g"
m1="$dir/g/m1"; m2="$dir/g/m2"
mkdir -p "$m1/state" "$m1/store" "$dir/local/state" "$dir/local/store"

echo "== locked registry saves, one thread per process adding new devices for 10 s"
"$rb" "$dir/local/state" saves 10 "one process, local disk"
"$rb" "$m1/state" saves 10 "process 1 of 2, Gluster mount 1" &
a=$!
"$rb" "$m2/state" saves 10 "process 2 of 2, Gluster mount 2"
wait "$a"

instance() {  # NAME ROOT REGISTRY PORT
    mkdir -p "$dir/$1"; cp "$exe" "$dir/$1/photo-intake"
    rm -f "$dir/$1/users.json"; ln -s "$3" "$dir/$1/users.json"
    printf '{"upload_root": "%s", "port": %s}' "$2" "$4" > "$dir/$1/config.json"
    "$dir/$1/photo-intake" > "$dir/$1/trace.txt" 2> "$dir/$1/errors.txt" &
    last=$!; pids="$pids $last"
    for _ in $(seq 100); do curl -sf "http://127.0.0.1:$4/health" >/dev/null && return; sleep 0.05; done
    echo "instance $1 did not start" >&2; exit 1
}

body="$dir/body.bin"
head -c 100000 /dev/urandom > "$dir/picture.bin"
sh "$here/bench/multipart_body.sh" "$dir/picture.bin" > "$body"
load() { BENCH_BODY="$body" wrk -t2 -c16 -d"$2"s --latency -s "$here/bench/upload.lua" "http://127.0.0.1:$1/upload"; }

echo "== 16 clients uploading 100 KB for 10 s"
instance local "$dir/local/store" "$dir/local/state/users.json" $((port + 1))
load $((port + 1)) 10 > "$dir/wrk.txt"
echo "one instance, local disk:           $(wrk_summary "$dir/wrk.txt")"
kill "$last"; wait "$last" 2>/dev/null || true

instance one "$m1/store" "$m1/state/users.json" $((port + 2)); one=$last
instance two "$m2/store" "$m2/state/users.json" $((port + 3))
mkdir -p "$dir/nginx/logs"
cat > "$dir/nginx/nginx.conf" <<CONF
daemon off; user root; worker_processes 1; pid $dir/nginx/nginx.pid; error_log $dir/nginx/logs/error.log;
events { worker_connections 512; }
http {
    access_log off; client_body_temp_path $dir/nginx/body; client_max_body_size 0;
    upstream photo_intake { server 127.0.0.1:$((port + 2)) max_fails=1 fail_timeout=2s; server 127.0.0.1:$((port + 3)) max_fails=1 fail_timeout=2s; }
    server { listen 127.0.0.1:$port; location / { proxy_pass http://photo_intake; proxy_http_version 1.1; } }
}
CONF
nginx -c "$dir/nginx/nginx.conf" -p "$dir/nginx" &
pids="$pids $!"
sleep 0.5
load "$port" 10 > "$dir/wrk.txt"
echo "two instances on Gluster via nginx: $(wrk_summary "$dir/wrk.txt")"
load "$port" 10 > "$dir/wrk.txt" &
w=$!
sleep 3; kill -9 "$one"
wait "$w"
echo "the same, instance 1 killed at 3 s: $(wrk_summary "$dir/wrk.txt")"
