#!/usr/bin/env python3
"""Store faults injected with strace, on local disk.

A network file system's client can fail a call for a while (EIO, ENOTCONN
when its mount is going away, ESTALE) where a local disk never does. Such a
failure must be answered 500, which the device retries, and never with the
400 that tells it the upload can never succeed; only what the store really
shows (a name that is no folder, or leads nowhere) is a 400.

Each case runs the service under strace, with every stat of one project's
folder (which exists already, so its mkdir answers EEXIST) failing with the
given error, and uploads into that project and into another one.

usage: store_fault_test.py PHOTO_INTAKE_EXE
"""
import errno
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from traced_service import stop_traced  # noqa: E402
from test_ports import free_port  # noqa: E402

SKIP = 77

# errno injected into stat of the project folder, and the answer it must get
CASES = [
    ("EIO", 500),
    ("ENOTCONN", 500),
    ("ESTALE", 500),
    ("ENOENT", 400),  # a dangling link where the folder must be
    ("ELOOP", 400),
]


def upload(port, project):
    boundary = "StoreFaultBoundary"
    body = b""
    for name, value in (("project", project), ("device_id", "dev-1")):
        body += f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n{value}\r\n".encode()
    body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\n"
             "Content-Type: image/jpeg\r\n\r\n").encode() + os.urandom(5000) + f"\r\n--{boundary}--\r\n".encode()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    conn.request("POST", "/upload", body, {"Content-Type": f"multipart/form-data; boundary={boundary}"})
    reply = conn.getresponse()
    data = reply.read()
    conn.close()
    return reply.status, data.decode(errors="replace")


def stop(proc):
    stop_traced(proc, 30)


def run_case(exe, base, error):
    """Returns (status into the faulty project, status into another, output)."""
    app, store = os.path.join(base, error, "app"), os.path.join(base, error, "store")
    os.makedirs(app)
    os.makedirs(os.path.join(store, "Faulty"))
    shutil.copy(exe, os.path.join(app, "photo-intake"))
    port = free_port()
    with open(os.path.join(app, "config.json"), "w") as f:
        json.dump({"upload_root": store, "port": port}, f)
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")  # LeakSanitizer cannot run under ptrace
    out_path = os.path.join(base, error, "out.txt")
    with open(out_path, "w") as out:
        proc = subprocess.Popen(["strace", "-f", "-o", os.path.join(base, error, "trace.txt"),
                                 "-P", os.path.join(store, "Faulty"), "-e", "trace=newfstatat,stat,statx",
                                 "-e", f"inject=newfstatat,stat,statx:error={error}",
                                 os.path.join(app, "photo-intake")], stdout=out, stderr=subprocess.STDOUT,
                                env=env, cwd=base)
    try:
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
                c.request("GET", "/health")
                if c.getresponse().status == 200:
                    break
            except OSError:
                time.sleep(0.1)
        faulty = upload(port, "Faulty")
        other = upload(port, "Other")
    finally:
        stop(proc)
    with open(out_path, errors="replace") as f:
        output = f.read()
    return faulty, other, output


def main():
    exe = sys.argv[1]
    if not shutil.which("strace"):
        print("strace is not installed")
        return SKIP
    base = tempfile.mkdtemp(prefix="photo-intake-store-fault-")
    failures = []
    try:
        for error, expected in CASES:
            (status, body), (other, _), output = run_case(exe, base, error)
            if status != expected:
                failures.append(f"stat failing with {error}: answered {status} {body[:200]!r}, not {expected}")
            if other != 200:
                failures.append(f"stat failing with {error}: an upload into another project answered {other}")
            if expected == 500 and os.strerror(getattr(errno, error)) not in output:
                failures.append(f"stat failing with {error}: the failure is not in the log")
        for f in failures:
            print(f)
        print(f"{len(CASES)} cases, {len(failures)} failures")
        return 1 if failures else 0
    finally:
        if os.environ.get("KEEP_TRACE") is None:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
