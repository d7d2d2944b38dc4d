#!/bin/sh
# A single-node Ceph cluster on loopback with one CephFS, mounted twice with
# ceph-fuse as two machines would mount it, for the cluster tests and the
# cluster benchmark: one monitor, one manager, one OSD keeping its objects in
# memory (memstore: no disk to prepare, up in seconds), one MDS. No systemd;
# everything lives in DIR and processes are stopped by the PIDs recorded
# there.
#   ceph.sh up DIR     the daemons, the file system, mounts DIR/m1 and DIR/m2
#   ceph.sh down DIR   unmount and stop everything
# CEPH_MON_PORT (default 40789) is the monitor's port; the other daemons take
# ports from 40800-40899. CEPH_SESSION_TIMEOUT (default 30) is how many
# seconds the MDS waits before evicting a client that stopped answering.
set -u
action=$1
dir=$(cd "$2" && pwd)
mon_port=${CEPH_MON_PORT:-40789}
session_timeout=${CEPH_SESSION_TIMEOUT:-30}
conf="$dir/ceph.conf"
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }
pid_in() { cat "$1" 2>/dev/null || true; }
cli() { timeout 30 ceph -c "$conf" "$@"; }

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
        stop_pid "$dir/run/$m.pid" 30
    done
    stop_pid "$dir/run/mds.a.pid" 30
    # The OSD's objects are in memory and of no further use: not saved.
    p=$(pid_in "$dir/run/osd.0.pid"); alive "$p" && kill -9 "$p" 2>/dev/null
    stop_pid "$dir/run/osd.0.pid" 0
    stop_pid "$dir/run/mgr.x.pid" 30
    stop_pid "$dir/run/mon.a.pid" 30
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
ms_bind_port_min = 40800
ms_bind_port_max = 40899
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
    ceph-mon -c "$conf" -i a || return 1
    wait_for 200 "the monitor did not answer" cli mon stat || return 1
    ceph-mgr -c "$conf" -i x || return 1

    uuid=$(cat /proc/sys/kernel/random/uuid)
    id=$(cli osd new "$uuid") || return 1
    [ "$id" = 0 ] || { echo "unexpected OSD id $id" >&2; return 1; }
    ceph-osd -c "$conf" -i 0 --mkfs --osd-uuid "$uuid" >/dev/null 2>&1 || { echo "OSD mkfs failed" >&2; return 1; }
    ceph-osd -c "$conf" -i 0 || return 1

    cli osd pool create cephfs_metadata 8 >/dev/null || return 1
    cli osd pool create cephfs_data 16 >/dev/null || return 1
    cli fs new cephfs cephfs_metadata cephfs_data >/dev/null || return 1
    cli fs set cephfs session_timeout "$session_timeout" >/dev/null || return 1
    ceph-mds -c "$conf" -i a || return 1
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
    down) down ;;
    *) echo "usage: $0 up|down DIR" >&2; exit 2 ;;
esac
