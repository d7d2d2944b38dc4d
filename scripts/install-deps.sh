#!/bin/sh
# Installs the Debian packages needed to build, run and test photo-intake.
# Only asks apt for what is missing, so repeated runs are quick and offline.
set -eu

packages="build-essential cmake ccache pkg-config libmicrohttpd-dev nlohmann-json3-dev libssl-dev libexif-dev zlib1g-dev libcurl4-openssl-dev libvips-dev libseccomp-dev libgtest-dev curl file"
if [ "${1:-}" = "--test" ]; then
    packages="$packages python3 python3-requests nodejs strace clang libclang-rt-14-dev systemd nginx-light glusterfs-server glusterfs-client ceph-mon ceph-mgr ceph-osd ceph-mds ceph-fuse prometheus chromium unzip libarchive-tools libvips-tools gdb"
fi
if [ "${1:-}" = "--bench" ]; then
    packages="$packages wrk bc nginx-light python3"
fi

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
# A node or python3 that came with the machine (not from apt) is good enough.
case "$missing" in *nodejs*) command -v node >/dev/null 2>&1 && missing=$(echo "$missing" | sed 's/ nodejs//') ;; esac
case "$missing" in *python3-requests*) python3 -c 'import requests' >/dev/null 2>&1 && missing=$(echo "$missing" | sed 's/ python3-requests//') ;; esac
case "$missing" in *" python3 "*|*" python3") command -v python3 >/dev/null 2>&1 && missing=$(echo "$missing" | sed 's/ python3\( \|$\)/\1/') ;; esac

if [ -n "$missing" ]; then
    echo "installing:$missing"
    if [ "$(id -u)" -ne 0 ]; then
        echo "run as root (or install these packages yourself):$missing" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    # Servers installed for the tests and benchmarks (nginx) are started by
    # the tests themselves, on loopback; keep their packages from starting
    # them system-wide on install. Only a policy file made here is removed.
    policy=/usr/sbin/policy-rc.d
    made_policy=""
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' > "$policy" && chmod 755 "$policy" && made_policy=yes
    fi
    trap '[ -z "$made_policy" ] || rm -f "$policy"' EXIT
    # Wait for a dpkg lock held by another apt run instead of failing.
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $missing
fi

# The real clients the tests drive (tus-js-client), from the npm registry,
# as the lock file names them; only when they are not there yet.
if [ "${1:-}" = "--test" ]; then
    clients="$(dirname "$0")/../tests/clients"
    if ! cmp -s "$clients/package-lock.json" "$clients/node_modules/.installed-lock.json" 2>/dev/null; then
        command -v npm >/dev/null 2>&1 || { [ "$(id -u)" -eq 0 ] && apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends npm; }
        (cd "$clients" && npm ci --no-audit --no-fund && cp package-lock.json node_modules/.installed-lock.json)
    fi
fi
