#!/bin/sh
# Two instances sharing one registry and one store on a shared file system
# (GlusterFS and CephFS, each mounted twice on loopback) against the same on
# one local disk, in one run: locked registry saves per second; 32
# connections uploading 500 KB through nginx to two instances (uploads/s,
# p99, and the CPU the storage daemons take); and the requests that fail
# while one instance is killed. Run as root: `make bench-cluster`.
#   BENCH_SECONDS (default 10) per load; BENCH_ONLY="local ceph" to leave out
#   a file system (local, gluster, ceph).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/wrk_summary.sh"
exe="$here/build/release/photo-intake"
rb="$here/build/release/bench/registry_bench"
dir=${BENCH_DIR:-$here/build/bench-cluster}
port=${BENCH_PORT:-5199}
seconds=${BENCH_SECONDS:-10}
only=${BENCH_ONLY:-local gluster ceph}
want() { case " $only " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
rm -rf "$dir"; mkdir -p "$dir/gluster" "$dir/ceph" "$dir/local/m"
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    want gluster && sh "$here/tests/cluster/gluster.sh" down "$dir/gluster"
    want ceph && sh "$here/tests/cluster/ceph.sh" down "$dir/ceph"
    return 0
}
trap cleanup EXIT
# "Mount 1" and "mount 2" of the local disk are one folder.
ln -s m "$dir/local/m1"; ln -s m "$dir/local/m2"
want gluster && sh "$here/tests/cluster/gluster.sh" up "$dir/gluster"
want ceph && sh "$here/tests/cluster/ceph.sh" up "$dir/ceph"
name() { case $1 in local) echo "local disk" ;; gluster) echo GlusterFS ;; ceph) echo CephFS ;; esac; }

# The storage daemons of one file system: their PIDs.
daemons() {
    case $1 in
        gluster) cat "$dir/gluster/glusterd.pid" "$dir/gluster/m1.pid" "$dir/gluster/m2.pid"
                 pgrep -f -- "$dir/gluster/brick" || true ;;
        ceph) cat "$dir"/ceph/run/*.pid ;;
    esac
}
# CPU time (clock ticks, user and system) of the PIDs given.
ticks() {
    t=0
    for p in "$@"; do
        s=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)
        t=$((t + s))
    done
    echo "$t"
}
hz=$(getconf CLK_TCK)

echo "== locked registry saves, one thread per process adding new devices for $seconds s"
mkdir -p "$dir/local/m/state"
want local && "$rb" "$dir/local/m/state" saves "$seconds" "one process, local disk"
for fs in gluster ceph; do
    want "$fs" || continue
    mkdir -p "$dir/$fs/m1/state"
    "$rb" "$dir/$fs/m1/state" saves "$seconds" "process 1 of 2, $(name "$fs") mount 1" &
    a=$!
    "$rb" "$dir/$fs/m2/state" saves "$seconds" "process 2 of 2, $(name "$fs") mount 2"
    wait "$a"
done

instance() {  # NAME ROOT REGISTRY PORT
    mkdir -p "$dir/$1"; cp "$exe" "$dir/$1/photo-intake"
    rm -f "$dir/$1/users.json"; ln -s "$3" "$dir/$1/users.json"
    printf '{"upload_root": "%s", "port": %s}' "$2" "$4" > "$dir/$1/config.json"
    "$dir/$1/photo-intake" > "$dir/$1/trace.txt" 2> "$dir/$1/errors.txt" &
    last=$!; pids="$pids $last"
    for _ in $(seq 200); do curl -sf "http://127.0.0.1:$4/health" >/dev/null && return; sleep 0.05; done
    echo "instance $1 did not start" >&2; exit 1
}
start_nginx() {  # NAME PORT UPSTREAM1 UPSTREAM2
    mkdir -p "$dir/$1/logs"
    cat > "$dir/$1/nginx.conf" <<CONF
daemon off; user root; worker_processes 2; pid $dir/$1/nginx.pid; error_log $dir/$1/logs/error.log;
events { worker_connections 512; }
http {
    access_log off; client_body_temp_path $dir/$1/body; client_max_body_size 0;
    upstream photo_intake { server 127.0.0.1:$3 max_fails=1 fail_timeout=2s; server 127.0.0.1:$4 max_fails=1 fail_timeout=2s; }
    server { listen 127.0.0.1:$2; location / { proxy_pass http://photo_intake; proxy_http_version 1.1; } }
}
CONF
    nginx -c "$dir/$1/nginx.conf" -p "$dir/$1" &
    nginx_pid=$!; pids="$pids $nginx_pid"
    for _ in $(seq 100); do curl -sf "http://127.0.0.1:$2/health" >/dev/null && return; sleep 0.05; done
    echo "nginx $1 did not start" >&2; exit 1
}

head -c 512000 /dev/urandom > "$dir/picture.bin"
sh "$here/bench/multipart_body.sh" "$dir/picture.bin" > "$dir/body-500k.bin"
head -c 100000 /dev/urandom > "$dir/picture-100k.bin"
sh "$here/bench/multipart_body.sh" "$dir/picture-100k.bin" > "$dir/body-100k.bin"
load() {  # PORT SECONDS CONNECTIONS BODY
    BENCH_BODY="$4" wrk -t2 -c"$3" -d"$2"s --timeout 60s --latency -s "$here/bench/upload.lua" "http://127.0.0.1:$1/upload"
}

echo "== 32 connections uploading 500 KB through nginx to two instances, $seconds s each;" \
    "storage daemons' CPU in cores (and their share of all the CPU the daemons, instances and nginx took)"
p=$port
for fs in local gluster ceph; do
    want "$fs" || continue
    m1="$dir/$fs/m1"; m2="$dir/$fs/m2"
    mkdir -p "$m1/store" "$m1/state"
    p1=$((p + 1)); p2=$((p + 2)); pn=$((p + 3)); p=$((p + 10))
    instance "$fs-1" "$m1/store" "$m1/state/users.json" "$p1"; i1=$last
    instance "$fs-2" "$m2/store" "$m2/state/users.json" "$p2"; i2=$last
    start_nginx "$fs-nginx" "$pn" "$p1" "$p2"
    workers=$(pgrep -P "$nginx_pid" | tr '\n' ' ')
    d=$(daemons "$fs" | tr '\n' ' ')
    each0=""; for q in $d; do each0="$each0 $(ticks "$q")"; done
    # shellcheck disable=SC2086
    d0=$(ticks $d); a0=$(ticks $d $i1 $i2 $nginx_pid $workers)
    load "$pn" "$seconds" 32 "$dir/body-500k.bin" > "$dir/wrk-$fs.txt"
    # shellcheck disable=SC2086
    d1=$(ticks $d); a1=$(ticks $d $i1 $i2 $nginx_pid $workers)
    cores=$(echo "scale=2; ($d1 - $d0) / $hz / $seconds" | bc)
    share=$(echo "scale=0; 100 * ($d1 - $d0) / ($a1 - $a0 + 1)" | bc)
    if [ -n "$d" ]; then
        printf '%-11s %s; daemons %s cores (%s%%)\n' "$(name "$fs"):" "$(wrk_summary "$dir/wrk-$fs.txt")" "$cores" "$share"
        # Each daemon's part (cores): which one a larger set-up must grow.
        each=""; set -- $each0
        for q in $d; do
            what=$(tr '\0' ' ' < "/proc/$q/cmdline" 2>/dev/null | awk '{print $1}'); what=${what##*/}
            each="$each $what $(echo "scale=2; ($(ticks "$q") - $1) / $hz / $seconds" | bc)"; shift
        done
        echo "            of which:$each"
    else
        printf '%-11s %s\n' "$(name "$fs"):" "$(wrk_summary "$dir/wrk-$fs.txt")"
    fi
    for q in $i1 $i2 $nginx_pid; do kill "$q"; wait "$q" 2>/dev/null || true; done
done

echo "== 16 connections uploading 100 KB through nginx to two instances, instance 1 killed at 3 s of $seconds"
for fs in local gluster ceph; do
    want "$fs" || continue
    m1="$dir/$fs/m1"; m2="$dir/$fs/m2"
    p1=$((p + 1)); p2=$((p + 2)); pn=$((p + 3)); p=$((p + 10))
    instance "$fs-k1" "$m1/store" "$m1/state/users.json" "$p1"; i1=$last
    instance "$fs-k2" "$m2/store" "$m2/state/users.json" "$p2"; i2=$last
    start_nginx "$fs-knginx" "$pn" "$p1" "$p2"
    load "$pn" "$seconds" 16 "$dir/body-100k.bin" > "$dir/wrk-kill-$fs.txt" &
    w=$!
    sleep 3; kill -9 "$i1"
    wait "$w"
    printf '%-11s %s\n' "$(name "$fs"):" "$(wrk_summary "$dir/wrk-kill-$fs.txt")"
    for q in $i2 $nginx_pid; do kill "$q"; wait "$q" 2>/dev/null || true; done
done
