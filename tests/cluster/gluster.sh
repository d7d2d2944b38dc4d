#!/bin/sh
# A single-node GlusterFS volume on loopback, mounted twice as two machines
# would mount it, for the cluster test and benchmark. Everything lives in DIR;
# processes are stopped by the PIDs recorded there.
#   gluster.sh up DIR     glusterd, volume, mounts DIR/m1 and DIR/m2
#   gluster.sh down DIR   unmount, stop and delete the volume, stop glusterd
set -u
action=$1
dir=$(cd "$2" && pwd)
vol=photo-intake-test
cli() { gluster --mode=script "$@"; }  # through glusterd's local socket: remote CLIs are read-only
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }
pid_in() { cat "$1" 2>/dev/null || true; }

down() {
    for m in m1 m2; do
        if mountpoint -q "$dir/$m" 2>/dev/null; then
            umount "$dir/$m" 2>/dev/null || umount -l "$dir/$m" 2>/dev/null || true
        fi
        p=$(pid_in "$dir/$m.pid"); alive "$p" && kill "$p"
    done
    if alive "$(pid_in "$dir/glusterd.pid")"; then
        cli volume stop "$vol" force >/dev/null 2>&1 || true
        cli volume delete "$vol" >/dev/null 2>&1 || true
        kill "$(pid_in "$dir/glusterd.pid")" 2>/dev/null || true
    fi
    # The brick process, should glusterd have gone before stopping it: the
    # only processes whose command line names this folder's brick.
    for p in $(pgrep -f -- "$dir/brick" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
    if [ -f "$dir/hosts-line" ]; then
        line=$(cat "$dir/hosts-line")
        grep -vxF "$line" /etc/hosts > "$dir/hosts.new" && cat "$dir/hosts.new" > /etc/hosts
        rm -f "$dir/hosts-line" "$dir/hosts.new"
    fi
    return 0
}

# The brick needs a host name, not 127.0.0.1 or localhost, that resolves to
# 127.0.0.1; one is added to /etc/hosts (and removed again) when none does.
brick_host() {
    for name in "$(hostname)" "$(hostname -f 2>/dev/null)"; do
        [ -n "$name" ] && [ "$name" != localhost ] &&
            [ "$(getent ahostsv4 "$name" | awk '{print $1; exit}')" = 127.0.0.1 ] && { echo "$name"; return; }
    done
    line="127.0.0.1 photo-intake-brick"
    echo "$line" >> /etc/hosts
    echo "$line" > "$dir/hosts-line"
    echo photo-intake-brick
}

up() {
    [ -c /dev/fuse ] || { echo "no /dev/fuse" >&2; return 1; }
    mkdir -p "$dir/lib" "$dir/log" "$dir/brick" "$dir/m1" "$dir/m2"
    cat > "$dir/glusterd.vol" <<CONF
volume management
    type mgmt/glusterd
    option working-directory $dir/lib
    option transport-type socket
    option transport.socket.bind-address 127.0.0.1
    option transport.socket.listen-port 24007
    option ping-timeout 0
    option event-threads 1
end-volume
CONF
    glusterd -f "$dir/glusterd.vol" -p "$dir/glusterd.pid" -l "$dir/log/glusterd.log" || return 1
    ok=""
    for _ in $(seq 100); do cli volume list >/dev/null 2>&1 && { ok=yes; break; }; sleep 0.1; done
    [ -n "$ok" ] || { echo "glusterd did not answer" >&2; return 1; }
    host=$(brick_host)
    cli volume create "$vol" "$host:$dir/brick" force >/dev/null || return 1
    # Without these, a file replaced through one mount reads old (or ESTALE)
    # through the other for about a second, which breaks read-modify-write.
    for option in performance.quick-read performance.stat-prefetch performance.open-behind; do
        cli volume set "$vol" "$option" off >/dev/null || return 1
    done
    cli volume start "$vol" >/dev/null || return 1
    for m in m1 m2; do
        glusterfs --volfile-server="$host" --volfile-id="$vol" --attribute-timeout=0 --entry-timeout=0 \
            --negative-timeout=0 --log-file="$dir/log/$m.log" --pid-file="$dir/$m.pid" "$dir/$m" || return 1
        ok=""
        for _ in $(seq 100); do mountpoint -q "$dir/$m" && { ok=yes; break; }; sleep 0.1; done
        [ -n "$ok" ] || { echo "mount $m failed" >&2; return 1; }
    done
    return 0
}

case "$action" in
    up) up || { tail -20 "$dir"/log/*.log >&2 2>/dev/null; down; exit 1; } ;;
    down) down ;;
    *) echo "usage: $0 up|down DIR" >&2; exit 2 ;;
esac
