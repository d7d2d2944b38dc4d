#!/bin/sh
# Builds the .deb, checks what it holds, verifies the systemd unit and, as
# root on a machine without the package, installs it, uploads one photo
# through the installed program and removes it again.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${PACKAGE_BUILD:-$repo/build/package}
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPHOTO_INTAKE_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
(cd "$build" && rm -f ./*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$build"/photo-intake_*_amd64.deb)
echo "package: $deb"

contents=$(dpkg-deb -c "$deb")
echo "$contents" | awk '{print $1, $6, $7, $8}'
for entry in \
    '^-rwxr-xr-x .* ./opt/photo-intake/photo-intake$' \
    ' ./opt/photo-intake/config.json -> /etc/photo-intake/config.json$' \
    ' ./opt/photo-intake/users.json -> /var/lib/photo-intake/users.json$' \
    ' ./usr/bin/photo-intake -> /opt/photo-intake/photo-intake$' \
    '^-rw-r--r-- .* ./etc/photo-intake/config.json$' \
    ' ./lib/systemd/system/photo-intake.service$'; do
    echo "$contents" | grep -Eq -- "$entry" || fail "package lacks $entry"
done
info=$(dpkg-deb -I "$deb")
echo "$info" | grep -E '^ (Depends|Version|Package):'
echo "$info" | grep -q '^ Depends:.*libmicrohttpd12' || fail "Depends does not name libmicrohttpd12"
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/photo-intake/config.json ] || fail "conffiles"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./etc/photo-intake/config.json | grep -q '"/var/lib/photo-intake/uploads"' ||
    fail "default upload_root"

if command -v systemd-analyze >/dev/null; then
    systemd-analyze security --offline=yes "$repo/packaging/photo-intake.service" 2>/dev/null | tail -1
fi

if [ "$(id -u)" -ne 0 ] || dpkg -s photo-intake >/dev/null 2>&1 || [ -e /opt/photo-intake ] || [ -e /var/lib/photo-intake ]; then
    echo "not installing: needs root and a machine without photo-intake"
    exit 0
fi

# Another apt or dpkg run (an unattended upgrade, a parallel install) may hold
# the dpkg lock: wait for it rather than fail.
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -qq "$@"; }

had_user=$(getent passwd photo-intake >/dev/null && echo yes || echo no)
cleanup() {
    [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true
    apt_get purge photo-intake >/dev/null 2>&1 || true
    rm -rf /var/lib/photo-intake /etc/photo-intake
    rm -f /tmp/photo-intake-install.log
    [ "$had_user" = yes ] || userdel photo-intake 2>/dev/null || true
}
trap cleanup EXIT
apt_get install --no-install-recommends "$deb" > /tmp/photo-intake-install.log 2>&1 || { cat /tmp/photo-intake-install.log; fail "install"; }
# Where systemd is not PID 1 (a container), the install says it did not start the unit.
if [ ! -d /run/systemd/system ]; then
    grep -q "systemd is not running here" /tmp/photo-intake-install.log || fail "install did not say the unit was not started"
fi
rm -f /tmp/photo-intake-install.log
grep -q '"min_free_bytes"' /etc/photo-intake/config.json || fail "shipped config.json keeps no free-space reserve"
getent passwd photo-intake >/dev/null || fail "no photo-intake user"
[ "$(stat -c %U /var/lib/photo-intake/uploads)" = photo-intake ] || fail "state folder not owned by the service user"
if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify /lib/systemd/system/photo-intake.service /lib/systemd/system/photo-intake.socket ||
        fail "systemd-analyze verify"
    echo "systemd-analyze verify: ok"
fi

port=$(python3 "$(dirname "$0")/test_ports.py")
# The keys file named as the README shows it, beside config.json in /etc.
key_hash=$(printf 'pkg-key' | sha256sum | cut -d' ' -f1)
printf '{"devices": [{"device_id": "pkg-1", "key_sha256": "%s"}]}' "$key_hash" > /etc/photo-intake/device_keys.json
printf '{"upload_root": "/var/lib/photo-intake/uploads", "port": %s, "device_keys": "device_keys.json"}' "$port" > /etc/photo-intake/config.json
setpriv --reuid=photo-intake --regid=photo-intake --init-groups /usr/bin/photo-intake > /tmp/photo-intake-package.out 2>&1 &
pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.05; done
curl -sf "http://127.0.0.1:$port/health" >/dev/null || { cat /tmp/photo-intake-package.out; fail "the service did not start"; }
head -c 100000 /dev/urandom > /tmp/photo-intake-package.jpg
answer=$(curl -s -H 'Authorization: Bearer pkg-key' -F project=Site -F device_id=pkg-1 -F file=@/tmp/photo-intake-package.jpg "http://127.0.0.1:$port/upload")
echo "answer: $answer"
saved=$(echo "$answer" | python3 -c 'import json,sys; print(json.load(sys.stdin)["saved_as"])')
case "$saved" in /var/lib/photo-intake/uploads/Site/*) ;; *) fail "stored at $saved" ;; esac
cmp "$saved" /tmp/photo-intake-package.jpg || fail "stored bytes differ"
[ -L /opt/photo-intake/users.json ] || fail "users.json link replaced"
[ -f /var/lib/photo-intake/users.json ] && [ ! -L /var/lib/photo-intake/users.json ] || fail "registry not behind the link"
grep -q '"pkg-1"' /var/lib/photo-intake/users.json || fail "device not recorded"
kill -TERM "$pid"
wait "$pid" || fail "did not stop cleanly on SIGTERM"
pid=
rm -f /tmp/photo-intake-package.jpg /tmp/photo-intake-package.out
echo "installed package served an upload: ok"
