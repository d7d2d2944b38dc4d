#!/bin/sh
# A single-node Ceph cluster on loopback with one CephFS, mounted twice with
# ceph-fuse as two machines would mount it, for the cluster tests and the
# cluster benchmark: one monitor, one manager, one OSD keeping its objects in
# memory (memstore: no disk to prepare, up in seconds), one MDS. No systemd;
# everything lives in DIR and processes are stopped by the PIDs recorded
# there.
#   ceph.sh up DIR     the daemons, the file system, mounts DIR/m1 and DIR/m2
#   ceph.sh down DIR   unmount and stop everything
# CEPH_MON_PORT (default 20789) is the monitor's port; the other daemons take
# ports from 20800-20899 (below the range the kernel gives outgoing
# connections, so that no client of a test running beside holds one).
# CEPH_SESSION_TIMEOUT (default 30) is how many seconds the MDS waits before
# evicting a client that stopped answering.
#   ceph.sh fixture DIR  up, for the tests: DIR is made; where they are
#                        skipped (not root, no /dev/fuse) nothing is started
set -u
action=$1
[ "$action" = fixture ] && mkdir -p "$2"
dir=$(cd "$2" && pwd)
mon_port=${CEPH_MON_PORT:-20789}
session_timeout=${CEPH_SESSION_TIMEOUT:-30}
conf="$dir/ceph.conf"
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }
pid_in() { cat "$1" 2>/dev/null || true; }
cli() { timeout 30 ceph -c "$conf" "$@" 2>>"$dir/log/cli.err"; }

# Stops the process whose PID is in file $1: SIGTERM, then SIGKILL after $2
# tenths of a second.
stop_pid() {
    p=$(pid_in "$1")
    alive "$p" || return 0
    kill "$p" 2>/dev/null || true
    for _ in $(seq "$2"); do alive "$p" || return 0; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
    for _ in $(seq 50); do alive "$p" || return 0; sleep 0.1; done
}

down() {
    for m in m1 m2; do
        if mountpoint -q "$dir/$m" 2>/dev/null; then
            umount "$dir/$m" 2>/dev/null || umount -l "$dir/$m" 2>/dev/null || true
        fi
        stop_pid "$dir/run/$m.pid" 20
    done
    # Once the mounts are gone nothing of the cluster is worth keeping (the
    # OSD's objects are in memory): no orderly shut-down, which takes the MDS
    # alone seconds.
    for d in mds.a osd.0 mgr.x mon.a; do
        p=$(pid_in "$dir/run/$d.pid"); alive "$p" && kill -9 "$p" 2>/dev/null
    done
    for d in mds.a osd.0 mgr.x mon.a; do stop_pid "$dir/run/$d.pid" 0; done
    return 0
}

wait_for() {  # TENTHS WHAT COMMAND...: until COMMAND succeeds
    tenths=$1; what=$2; shift 2
    for _ in $(seq "$tenths"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    echo "$what" >&2
    return 1
}

up() {
    [ -c /dev/fuse ] || { echo "no /dev/fuse" >&2; return 1; }
    command -v ceph-mon >/dev/null || { echo "Ceph is not installed" >&2; return 1; }
    down  # what a run cut short left here
    for m in m1 m2; do
        ! mountpoint -q "$dir/$m" 2>/dev/null || { echo "$dir/$m is still mounted" >&2; return 1; }
    done
    for sub in run log mon mgr osd mds; do rm -rf --one-file-system "${dir:?}/$sub"; done
    rm -f "$dir/monmap" "$dir/mon.keyring" "$dir/session_timeout"
    mkdir -p "$dir/run" "$dir/log" "$dir/mon/ceph-a" "$dir/mgr/ceph-x" "$dir/osd/ceph-0" "$dir/mds/ceph-a" \
        "$dir/m1" "$dir/m2"
    fsid=$(cat /proc/sys/kernel/random/uuid)
    # No cephx: nothing here listens beyond loopback. One copy of each
    # object. mds_tick_interval: the MDS revokes capabilities that another
    # client wants on its tick (every 5 s by default), which stalls one mount
    # that reads what the other one replaces.
    cat > "$conf" <<CONF
[global]
fsid = $fsid
mon_host = v2:127.0.0.1:$mon_port
public_addr = 127.0.0.1
cluster_addr = 127.0.0.1
ms_bind_port_min = 20800
ms_bind_port_max = 20899
ms_bind_msgr1 = false
auth_cluster_required = none
auth_service_required = none
auth_client_required = none
run_dir = $dir/run
pid_file = $dir/run/\$name.pid
admin_socket = $dir/run/\$name.\$pid.asok
log_file = $dir/log/\$name.log
log_to_stderr = false
err_to_stderr = true
mon_cluster_log_file = $dir/log/cluster.log
osd_pool_default_size = 1
osd_pool_default_min_size = 1
osd_pool_default_pg_autoscale_mode = off
osd_crush_chooseleaf_type = 0
mon_allow_pool_size_one = true
mon_allow_pool_delete = true
mon_warn_on_pool_no_redundancy = false
mon_data_avail_warn = 2
mon_data_avail_crit = 1
auth_allow_insecure_global_id_reclaim = false
[mon]
mon_data = $dir/mon/ceph-\$id
mon_initial_members = a
[mgr]
mgr_data = $dir/mgr/ceph-\$id
[osd]
osd_data = $dir/osd/ceph-\$id
osd_objectstore = memstore
memstore_device_bytes = 8589934592
osd_op_num_shards = 2
osd_op_num_threads_per_shard = 1
[mds]
mds_data = $dir/mds/ceph-\$id
mds_tick_interval = 0.5
[client]
client_mount_timeout = 20
CONF
    monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$dir/monmap" >/dev/null || return 1
    ceph-authtool --create-keyring "$dir/mon.keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null || return 1
    ceph-mon -c "$conf" --mkfs -i a --monmap "$dir/monmap" --keyring "$dir/mon.keyring" || return 1
    ceph-mon -c "$conf" -i a >>"$dir/log/daemons.out" 2>&1 || return 1
    wait_for 200 "the monitor did not answer" cli mon stat || return 1
    ceph-mgr -c "$conf" -i x >>"$dir/log/daemons.out" 2>&1 || return 1

    # One ceph command reading several from its standard input: each start
    # of the command costs about a second.
    uuid=$(cat /proc/sys/kernel/random/uuid)
    printf '%s\n' "osd new $uuid" "osd pool create cephfs_metadata 8" "osd pool create cephfs_data 16" \
        "fs new cephfs cephfs_metadata cephfs_data" "fs set cephfs session_timeout $session_timeout" |
        cli >"$dir/log/cli.out" || return 1
    echo "$session_timeout" > "$dir/session_timeout"
    ceph-osd -c "$conf" -i 0 --mkfs --osd-uuid "$uuid" >>"$dir/log/daemons.out" 2>&1 || { echo "OSD mkfs failed" >&2; return 1; }
    ceph-osd -c "$conf" -i 0 >>"$dir/log/daemons.out" 2>&1 || return 1
    ceph-mds -c "$conf" -i a >>"$dir/log/daemons.out" 2>&1 || return 1
    wait_for 300 "the MDS did not become active" sh -c "timeout 10 ceph -c '$conf' mds stat | grep -q up:active" || return 1

    for m in m1 m2; do
        ceph-fuse -c "$conf" -n "client.$m" --pid-file "$dir/run/$m.pid" \
            --log-file "$dir/log/client.$m.log" "$dir/$m" >"$dir/log/$m.out" 2>&1 || return 1
        wait_for 100 "mount $m failed" mountpoint -q "$dir/$m" || return 1
    done
    return 0
}

case "$action" in
    up) up || { tail -20 "$dir"/log/*.log >&2 2>/dev/null; down; exit 1; } ;;
    fixture)
        if [ "$(id -u)" != 0 ] || [ ! -c /dev/fuse ]; then echo "needs root and /dev/fuse: not started"; exit 0; fi
        sh "$0" up "$dir" > "$dir/setup.log" 2>&1 || { cat "$dir/setup.log"; exit 1; } ;;
    down) down ;;
    *) echo "usage: $0 up|down|fixture DIR" >&2; exit 2 ;;
esac
