#!/usr/bin/env python3
"""Durability order, read off the system calls.

A crash test with SIGKILL cannot show that anything reached the disk: the
page cache survives the kill. This runs the service under strace through a
batch of concurrent uploads, some into folders that do not exist yet, and
checks for every answered upload that before the answer was sent:
  - the staged content was synced, then linked to its final name,
  - the final folder was synced after the link,
  - every folder made on the way had its parent synced after it was made,
  - a registry save holding the device completed: its temporary file synced,
    renamed over users.json, and the registry's folder synced; or, for an
    upload that changed nothing in the registry, users.json rewritten in
    place after such a save.
Then, with deduplication, a photo that a killed instance linked and noted
only as pending (made here by hand, never synced) is sent again: the repeat's
answer must come after that photo and its folder were synced.

usage: durability_test.py PHOTO_INTAKE_EXE
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import http.client

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from traced_service import stop_traced  # noqa: E402
from test_ports import free_port  # noqa: E402

SKIP = 77


def multipart(fields, filename, content):
    boundary = "DurabilityBoundary"
    out = b""
    for name, value in fields:
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n{value}\r\n").encode()
    out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{filename}\"\r\n"
            "Content-Type: image/jpeg\r\n\r\n").encode() + content + f"\r\n--{boundary}--\r\n".encode()
    return boundary, out


def upload(port, i, answers, fields=None):
    fields = fields or [("project", f"P{i % 4}"), ("device_id", f"dev{i % 6}"), ("device_label", f"L{i % 5}")]
    boundary, body = multipart(fields, "a.jpg", os.urandom(20000 + i))
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("POST", "/upload", body, {"Content-Type": f"multipart/form-data; boundary={boundary}"})
    reply = conn.getresponse()
    data = reply.read()
    conn.close()
    if reply.status == 200:
        answers.append(json.loads(data)["saved_as"])


# One strace line: "TID syscall(args) = result", possibly split into
# "... <unfinished ...>" and "TID <... syscall resumed>...) = result".
LINE = re.compile(r"^(\d+) +(?:<\.\.\. (\w+) resumed>(.*)|(\w+)\((.*))$")


class Call:
    def __init__(self, tid, name, start):
        self.tid, self.name, self.start, self.end = tid, name, start, None
        self.text, self.result = "", None


def parse(path):
    """Calls with the line index at which each started and ended."""
    calls, open_calls = [], {}
    with open(path, errors="replace") as f:
        for index, line in enumerate(f):
            m = LINE.match(line.rstrip("\n"))
            if not m:
                continue
            tid = int(m.group(1))
            if m.group(2):  # resumed
                call = open_calls.pop(tid, None)
                if not call:
                    continue
                rest = m.group(3)
            else:
                call = Call(tid, m.group(4), index)
                calls.append(call)
                rest = m.group(5)
                if rest.endswith("<unfinished ...>"):
                    call.text = rest[: -len("<unfinished ...>")]
                    open_calls[tid] = call
                    continue
            call.text += rest
            call.end = index
            r = re.search(r"\) += (-?\d+)", call.text)
            call.result = int(r.group(1)) if r else None
    return calls


def fd_path(arg):
    """'7</a/b>' -> '/a/b'."""
    m = re.match(r"\s*\d+<(.*?)>", arg)
    return m.group(1) if m else None


def inject_pending(store, project, device, label, content):
    """A photo and a pending index entry as a killed instance leaves them."""
    import datetime
    import hashlib
    day = datetime.date.today().strftime("%Y-%m-%d")
    relative = f"{project}/{day}_{label}/photo_1.jpg"
    os.makedirs(os.path.join(store, os.path.dirname(relative)), exist_ok=True)
    with open(os.path.join(store, relative), "wb") as f:
        f.write(content)
    digest = hashlib.sha256(content).hexdigest()
    fields = b"photo-intake identity 1"
    for field in (project, device, str(len(content)), digest):
        fields += b"\0" + field.encode()
    key = hashlib.sha256(fields).hexdigest()
    entry = os.path.join(store, ".photo-intake-index", key[:2], key)
    os.makedirs(os.path.dirname(entry), exist_ok=True)
    with open(entry, "w") as f:
        json.dump({"state": "pending", "photo": relative, "project": project, "device_id": device,
                   "size": len(content), "sha256": digest}, f)
    return os.path.join(store, relative)


def send_photo(port, fields, content):
    boundary, body = multipart(fields, "a.jpg", content)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("POST", "/upload", body, {"Content-Type": f"multipart/form-data; boundary={boundary}"})
    reply = conn.getresponse()
    data = reply.read()
    conn.close()
    return json.loads(data).get("saved_as") if reply.status == 200 else None


def check_repeat(calls, photo):
    """The repeat answered with `photo` came after syncs of it and its folder."""
    done = [c for c in calls if c.end is not None and c.result is not None and c.result >= 0]
    syncs = [c for c in done if c.name in ("fsync", "fdatasync")]
    send = next((c for c in calls if c.name in ("sendmsg", "sendto", "writev", "write") and photo in c.text
                 and "HTTP/1.1 200" in c.text), None)
    if not send:
        return [f"{photo}: no answer to the repeat found in the trace"]
    failures = []
    if not any(fd_path(s.text) == photo and s.end < send.start for s in syncs):
        failures.append(f"{photo}: repeat answered from a pending entry before the photo was synced")
    if not any(fd_path(s.text) == os.path.dirname(photo) and s.end < send.start for s in syncs):
        failures.append(f"{photo}: repeat answered from a pending entry before its folder was synced")
    return failures


def check(calls, answers, registry, store):
    failures = []
    done = [c for c in calls if c.end is not None and c.result is not None and c.result >= 0]
    syncs = [c for c in done if c.name in ("fsync", "fdatasync")]
    for saved in answers:
        folder = os.path.dirname(saved)
        send = next((c for c in calls if c.name in ("sendmsg", "sendto", "writev", "write") and saved in c.text
                     and "HTTP/1.1 200" in c.text), None)
        if not send:
            failures.append(f"{saved}: no answer found in the trace")
            continue
        t = send.tid
        link = next((c for c in done if c.name == "linkat" and f'"{saved}"' in c.text), None)
        if not link or link.end > send.start:
            failures.append(f"{saved}: not linked before the answer")
            continue
        staged_fd = re.search(r'"/proc/self/fd/(\d+)"', link.text)
        # The staged file is opened by the store worker that took the body's
        # first piece, maybe not the one that links it: the last O_TMPFILE
        # open that returned its descriptor before the link is it (the
        # descriptor stays its own until after the link).
        opened = [c for c in done if c.name == "openat" and "O_TMPFILE" in c.text
                  and c.end < link.start and staged_fd and re.search(rf"= {staged_fd.group(1)}<", c.text)]
        if not opened:
            failures.append(f"{saved}: staged file not found")
            continue
        staged = opened[-1]
        if not any(s.tid == link.tid and s.text.startswith(f"{staged_fd.group(1)}<") and staged.end < s.start
                   and s.end < link.start for s in syncs):
            failures.append(f"{saved}: staged content not synced before the link")
        if not any(fd_path(s.text) == folder and link.end < s.start and s.end < send.start for s in syncs):
            failures.append(f"{saved}: folder {folder} not synced after the link and before the answer")
        # Folders made on the way, by whichever thread made them.
        step = folder
        while step.startswith(store) and step != store:
            made = [c for c in done if c.name in ("mkdir", "mkdirat") and f'"{step}"' in c.text and c.end < send.start]
            for m in made:
                parent = os.path.dirname(step)
                if not any(fd_path(s.text) == parent and m.end < s.start and s.end < send.start for s in syncs):
                    failures.append(f"{saved}: new folder {step} answered before its parent was synced")
            step = os.path.dirname(step)
        # A registry save that began after this upload's file part arrived:
        # a durable replacement, or (when the upload changed nothing in it)
        # the file rewritten in place after a durable replacement.
        reg_folder = os.path.dirname(registry)
        renames = [c for c in done if c.name == "rename" and c.text.rstrip().split(", ")[-1].startswith(f'"{registry}"')
                   and c.end < send.start]
        durable = []
        for r in renames:
            temp = re.match(r'\s*"(.*?)"', r.text).group(1)
            synced = any(fd_path(s.text) == temp and s.end < r.start for s in syncs)
            folder_synced = [s.end for s in syncs
                             if fd_path(s.text) == reg_folder and r.end < s.start and s.end < send.start]
            if synced and folder_synced:
                durable.append((r.start, min(folder_synced)))
        in_place = [c for c in done if c.name == "openat" and f'"{registry}"' in c.text and "O_WRONLY" in c.text
                    and "O_CREAT" not in c.text and staged.end < c.start and c.end < send.start]
        good = any(staged.end < began for began, _ in durable) or any(
            ended < o.start for o in in_place for _, ended in durable)
        if not good:
            failures.append(f"{saved}: no durable registry save between its arrival and its answer")
        # The webhook event, written into the outbox's journal and synced.
        inside = os.path.relpath(saved, store)
        writes = [c for c in done if c.name == "pwrite64" and inside in c.text and c.end < send.start
                  and (fd_path(c.text) or "").startswith(os.path.join(store, ".photo-intake-outbox") + "/")]
        if not writes:
            failures.append(f"{saved}: its webhook event was not written to the outbox before the answer")
        elif not any(fd_path(s.text) == fd_path(w.text) and w.end < s.start and s.end < send.start
                     for w in writes for s in syncs):
            failures.append(f"{saved}: the outbox journal was not synced after its event and before the answer")
    return failures


def main():
    exe = sys.argv[1]
    if not shutil.which("strace"):
        print("strace is not installed")
        return SKIP
    base = tempfile.mkdtemp(prefix="photo-intake-durability-")
    try:
        app, store = os.path.join(base, "app"), os.path.join(base, "store")
        os.makedirs(app)
        shutil.copy(exe, os.path.join(app, "photo-intake"))
        port = free_port()
        with open(os.path.join(app, "hook.secret"), "w") as f:
            f.write("whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw\n")
        with open(os.path.join(app, "config.json"), "w") as f:
            # The webhook's receiver is absent: its events stay in the outbox.
            json.dump({"upload_root": store, "port": port, "deduplicate": True,
                       "webhooks": [{"url": f"http://127.0.0.1:{free_port()}/", "events": ["photo.stored"],
                                     "secret_file": "hook.secret"}]}, f)
        trace = os.path.join(base, "trace.txt")
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")  # LeakSanitizer cannot run under ptrace
        with open(os.path.join(base, "out.txt"), "w") as out:
            proc = subprocess.Popen(["strace", "-f", "-yy", "-s", "4096", "-o", trace,
                                     "-e", "trace=openat,mkdir,mkdirat,fsync,fdatasync,linkat,rename,sendmsg,sendto,writev,pwrite64",
                                     os.path.join(app, "photo-intake")], stdout=out, stderr=subprocess.STDOUT,
                                    cwd=base, env=env)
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
            answers = []
            for batch in range(3):  # each batch makes new day folders in four projects at once
                threads = [threading.Thread(target=upload, args=(port, batch * 8 + i, answers)) for i in range(8)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
            # A device already recorded as it is: these change nothing in the
            # registry, which is rewritten in place.
            same = [("project", "P0"), ("device_id", "dev-same"), ("device_label", "L")]
            upload(port, 100, answers, same)
            threads = [threading.Thread(target=upload, args=(port, 101 + i, answers, same)) for i in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            pending_content = os.urandom(30000)
            pending = inject_pending(store, "Pending", "devp", "L", pending_content)
            repeat = send_photo(port, [("project", "Pending"), ("device_id", "devp"), ("device_label", "L")],
                                pending_content)
        finally:
            stop_traced(proc, 60)
        if len(answers) != 33:
            print(f"only {len(answers)} of 33 uploads were answered 200")
            return 1
        if repeat != pending:
            print(f"the photo behind a pending entry was not answered as a repeat: {repeat}")
            return 1
        calls = parse(trace)
        failures = check(calls, answers, os.path.join(app, "users.json"), store) + check_repeat(calls, pending)
        for f in failures:
            print(f)
        print(f"{len(answers) - len({f.split(':')[0] for f in failures})} passed, "
              f"{len({f.split(':')[0] for f in failures})} failed")
        return 1 if failures else 0
    finally:
        if os.environ.get("KEEP_TRACE") is None:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
