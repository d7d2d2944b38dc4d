#!/usr/bin/env python3
"""The docs' curl examples run as written, and the docs' links resolve.

Examples: every ```sh block of README.md and docs/*.md that runs curl is run
by sh, as written, against a service started here, with only the scheme,
host and port of its URLs replaced by this service's (http://127.0.0.1:PORT).
The files an example names (IMG_42.JPG, ...) are made in its working folder;
$KEY is a key the service knows for device a1f3c9. Blocks run in the order
they appear, README.md first, each against a service configured as its
section needs: device keys for the "Device keys" sections, otherwise
deduplicate and resumable uploads on. A `curl` found first in PATH records
the answers' headers (curl -D) and is otherwise the real curl.
Every request an example makes must be answered 2xx. When the doc shows the
answer (a ```json block right after the example, before the next heading or
example), the body must have its keys and values, where a value holding "…"
is a pattern ("9f2c…e1" any SHA-256 digest), numbers are any numbers, and a
path is compared by its last three steps with dates and long numbers as any.
When the doc shows the answer's status line and headers (a plain block
starting with HTTP/), the last answer must have that status and those
headers. The photos all examples store are filed under the label they send,
and users.json holds the user name and label they send.

Links: every [text](target) in those files that is not an absolute URL must
name an existing file, and its #anchor a heading of that file (GitHub's
slugs).

usage: docs_examples_test.py PHOTO_INTAKE_EXE SOURCE_DIR
"""
import base64
import glob
import hashlib
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_ports import free_port  # noqa: E402

SKIP = 77
KEY = "5b0e2f6c1a9d47e38c0b6a2d9f4e1c7b"
DEVICE = "a1f3c9"

# Examples that cannot run here: (file, text of the block's first line) ->
# why. Blocks without curl (systemctl, nginx, package installs) are not run
# at all.
NOT_RUN = {}

# Sections whose examples need the service to check device keys.
KEY_SECTIONS = {"Device keys", "Device keys from the app"}
# Sections whose examples need a webhook (to a port where nothing listens)
# and the status page, which serves POST /webhooks/redeliver.
WEBHOOK_SECTIONS = {"Webhooks"}

FENCE = re.compile(r"^( *)```(\w*)\s*$")
HEADING = re.compile(r"^(#{1,6}) +(.*?) *#* *$")


def parse_markdown(path):
    """(headings, blocks, prose): headings as (level, text), blocks as dicts
    with language, text, line, section and the answer block after it, prose
    lines outside code blocks."""
    headings, blocks, prose = [], [], []
    section = ""
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if m:
            indent, lang, start = len(m.group(1)), m.group(2), i
            body = []
            i += 1
            while i < len(lines) and not re.match(r"^ *```\s*$", lines[i]):
                body.append(lines[i][indent:] if lines[i].startswith(" " * indent) else lines[i])
                i += 1
            blocks.append({"lang": lang, "text": "\n".join(body) + "\n", "line": start + 1, "section": section})
            i += 1
            continue
        h = HEADING.match(lines[i])
        if h:
            headings.append((len(h.group(1)), h.group(2)))
            if len(h.group(1)) <= 3:
                section = strip_markup(h.group(2))
            blocks.append({"lang": None, "heading": True, "line": i + 1})
        prose.append(lines[i])
        i += 1
    # The answer shown for an example: the next block, if it is JSON and no
    # heading or other example comes first.
    for n, b in enumerate(blocks):
        if b.get("lang") == "sh":
            after = blocks[n + 1] if n + 1 < len(blocks) else None
            b["answer"] = after["text"] if after and after.get("lang") == "json" else None
            b["shown"] = after["text"] if after and after.get("lang") == "" and after["text"].startswith("HTTP/") else None
    return headings, [b for b in blocks if not b.get("heading")], prose


def strip_markup(text):
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    return text.replace("`", "").replace("*", "").strip()


def slug(heading):
    """GitHub's anchor for a heading (without the -1, -2 of repeats)."""
    text = strip_markup(heading).lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(headings):
    seen, out = {}, set()
    for _, text in headings:
        s = slug(text)
        n = seen.get(s, 0)
        out.add(s if n == 0 else f"{s}-{n}")
        seen[s] = n + 1
    return out


def check_links(files):
    failures = []
    parsed = {os.path.realpath(f): parse_markdown(f) for f in files}
    for f in files:
        _, _, prose = parsed[os.path.realpath(f)]
        text = re.sub(r"`[^`]*`", "", "\n".join(prose))
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"^[a-z]+:", target):
                continue
            name, _, anchor = target.partition("#")
            dest = os.path.realpath(os.path.join(os.path.dirname(f), name)) if name else os.path.realpath(f)
            where = f"{os.path.basename(f)}: link ({target})"
            if not os.path.exists(dest):
                failures.append(f"{where}: no file {name}")
                continue
            if not anchor:
                continue
            if not dest.endswith(".md"):
                failures.append(f"{where}: an anchor into a file that is not Markdown")
                continue
            if dest not in parsed:
                parsed[dest] = parse_markdown(dest)
            if anchor not in anchors(parsed[dest][0]):
                failures.append(f"{where}: no heading #{anchor} in {name or os.path.basename(f)}")
    return failures


class Service:
    def __init__(self, exe, base, name, keys):
        self.base = os.path.join(base, name)
        self.app, self.store = os.path.join(self.base, "app"), os.path.join(self.base, "store")
        os.makedirs(self.app)
        os.makedirs(self.store)
        shutil.copy(exe, os.path.join(self.app, "photo-intake"))
        self.port = free_port()
        config = {"upload_root": self.store, "port": self.port, "listen": "127.0.0.1"}
        config.update(keys)
        if "device_keys" in keys:
            path = os.path.join(self.app, "device_keys.json")
            with open(path, "w") as f:
                json.dump({"devices": [{"device_id": DEVICE, "key_sha256": hashlib.sha256(KEY.encode()).hexdigest()}]}, f)
            config["device_keys"] = path
        if "webhooks" in keys:
            with open(os.path.join(self.app, "hook.secret"), "w") as f:
                f.write("whsec_" + base64.b64encode(os.urandom(32)).decode() + "\n")
            config["webhooks"] = [{"url": f"http://127.0.0.1:{free_port()}/hook", "events": ["photo.stored"],
                                   "secret_file": "hook.secret"}]
        with open(os.path.join(self.app, "config.json"), "w") as f:
            json.dump(config, f)
        self.out = open(os.path.join(self.base, "out.txt"), "w")
        self.proc = subprocess.Popen([os.path.join(self.app, "photo-intake")], cwd=self.base,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=2)
                c.request("GET", "/health")
                if c.getresponse().status == 200:
                    return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError(f"service did not start: {open(os.path.join(self.base, 'out.txt')).read()}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        return self.proc.returncode


def answer_matches(doc, actual, key=""):
    """Where `actual` differs from the answer `doc` shows, or None."""
    if isinstance(doc, dict):
        if not isinstance(actual, dict):
            return f"{key or 'answer'}: {json.dumps(actual)} is not an object"
        for k, v in doc.items():
            if k not in actual:
                return f"{key}.{k} missing"
            bad = answer_matches(v, actual[k], f"{key}.{k}")
            if bad:
                return bad
        return None
    if isinstance(doc, list):
        if not isinstance(actual, list) or len(actual) != len(doc):
            return f"{key}: {json.dumps(actual)} is not a list of {len(doc)}"
        for n, (d, a) in enumerate(zip(doc, actual)):
            bad = answer_matches(d, a, f"{key}[{n}]")
            if bad:
                return bad
        return None
    if doc is None or isinstance(doc, bool):
        return None if actual is doc else f"{key}: {json.dumps(actual)}, the doc shows {json.dumps(doc)}"
    if isinstance(doc, (int, float)):
        ok = isinstance(actual, (int, float)) and not isinstance(actual, bool)
        return None if ok else f"{key}: {json.dumps(actual)} is not a number"
    if not isinstance(actual, str):
        return f"{key}: {json.dumps(actual)} is not text"
    if re.fullmatch(r"[0-9a-f]+…[0-9a-f]+", doc):  # a shortened digest: any digest
        return None if re.fullmatch(r"[0-9a-f]{64}", actual) else f"{key}: {json.dumps(actual)} is not a digest"
    expected, got = doc, actual
    if "/" in doc:  # a path: its last three steps
        expected, got = "/".join(doc.split("/")[-3:]), "/".join(actual.split("/")[-3:])
    pattern = ".*".join(re.escape(part) for part in expected.split("…"))
    pattern = re.sub(r"\d{4}\\-\d{2}\\-\d{2}", r"\\d{4}-\\d{2}-\\d{2}", pattern)
    pattern = re.sub(r"\d{6,}", r"\\d+", pattern)
    return None if re.fullmatch(pattern, got) else f"{key}: {json.dumps(actual)}, the doc shows {json.dumps(doc)}"


def statuses(headers_text):
    """The final status of each request in a curl -D dump."""
    out = []
    for line in headers_text.splitlines():
        m = re.match(r"^HTTP/[\d.]+ (\d{3})", line)
        if m and int(m.group(1)) >= 200:  # not 100 Continue
            out.append(int(m.group(1)))
    return out


def body_of(stdout):
    """The answer's body, also when the example asks for headers (-i)."""
    text = stdout
    while re.match(r"^HTTP/[\d.]+ \d{3}", text):
        head, sep, text = text.partition("\r\n\r\n")
        if not sep:
            return ""
    return text


def run_example(f, block, service, work, shim, real_curl):
    first = block["text"].strip().splitlines()[0]
    where = f"{os.path.basename(f)}:{block['line']} ({first[:60]})"
    text = re.sub(r"https?://[A-Za-z0-9.\-]+(:\d+)?(?=[/\"'\s$]|$)", f"http://127.0.0.1:{service.port}", block["text"])
    # The files it names, each with bytes of its own (a JPEG's first and last markers).
    for name in set(re.findall(r"[\w.\-]+\.(?:JPG|jpg|jpeg|JPEG|png|HEIC|heic|mp4|MOV|mov)\b", text)):
        path = os.path.join(work, name)
        if not os.path.exists(path):
            with open(path, "wb") as out:
                out.write(b"\xff\xd8\xff\xe0" + hashlib.sha256(name.encode()).digest() * 64 + b"\xff\xd9")
    headers = os.path.join(work, "headers.txt")
    open(headers, "w").close()
    env = dict(os.environ, PATH=shim + os.pathsep + os.environ.get("PATH", ""), KEY=KEY,
               DOCS_CURL=real_curl, DOCS_CURL_HEADERS=headers)
    try:
        r = subprocess.run(["sh", "-e", "-c", text], cwd=work, env=env, capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        return [f"{where}: did not finish in 60 s"]
    stdout, stderr = r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")
    if r.returncode != 0:
        return [f"{where}: exit status {r.returncode}: {stderr.strip()[-400:]}"]
    codes = statuses(open(headers, errors="replace").read())
    if not codes:
        return [f"{where}: no request made"]
    failures = [f"{where}: answered {c}: {stdout.strip()[:300]}" for c in codes if not 200 <= c < 300]
    if not failures and block["shown"]:
        # Answer headers shown as text: the last answer's status and header names.
        shown = block["shown"].strip().splitlines()
        last = open(headers, errors="replace").read().strip().split("\r\n\r\n")[-1]
        got = {line.split(":", 1)[0].lower() for line in last.splitlines()[1:] if ":" in line}
        if int(shown[0].split()[1]) != codes[-1]:
            failures.append(f"{where}: answered {codes[-1]}, the doc shows {shown[0]}")
        for line in shown[1:]:
            if line.split(":", 1)[0].lower() not in got:
                failures.append(f"{where}: no {line.split(':', 1)[0]} in the answer, which the doc shows")
    if not failures and block["answer"]:
        try:
            actual = json.loads(body_of(stdout))
        except ValueError:
            return [f"{where}: the answer is not JSON: {stdout[:300]}"]
        bad = answer_matches(json.loads(block["answer"]), actual)
        if bad:
            failures.append(f"{where}: {bad}")
    print(f"ran {where}: {codes}")
    return failures


def registry_device(service):
    for path in (os.path.join(service.app, "users.json"), os.path.join(service.base, "users.json")):
        if os.path.exists(path):
            text = open(path).read()
            m = re.search(r'\{[^{}]*"' + DEVICE + r'"[^{}]*\}', text)
            return json.loads(m.group(0)) if m else None
    return None


def main():
    exe, source = sys.argv[1], sys.argv[2]
    files = [os.path.join(source, "README.md")] + sorted(glob.glob(os.path.join(source, "docs", "*.md")))
    failures = check_links(files)

    real_curl = shutil.which("curl")
    if not real_curl:
        for f in failures:
            print("FAIL:", f)
        print("curl is not installed: the examples are not run")
        return 1 if failures else SKIP

    examples = []
    for f in files:
        for block in parse_markdown(f)[1]:
            if block["lang"] == "sh" and re.search(r"(^|[\s;(|&])curl\s", block["text"]):
                examples.append((f, block))
    if not examples:
        failures.append("no curl examples found")

    base = tempfile.mkdtemp(prefix="photo-intake-docs-")
    services = []
    try:
        shim = os.path.join(base, "bin")
        os.makedirs(shim)
        with open(os.path.join(shim, "curl"), "w") as out:
            out.write('#!/bin/sh\nh=$(mktemp)\n"$DOCS_CURL" -D "$h" "$@"\nrc=$?\n'
                      'cat "$h" >> "$DOCS_CURL_HEADERS"\nrm -f "$h"\nexit $rc\n')
        os.chmod(os.path.join(shim, "curl"), 0o755)
        plain = Service(exe, base, "plain", {"deduplicate": True, "resumable": True, "status_page": True, "export": True})
        services.append(plain)
        keyed = Service(exe, base, "keyed", {"device_keys": True, "deduplicate": True, "resumable": True})
        services.append(keyed)
        hooked = Service(exe, base, "hooked", {"webhooks": True, "status_page": True})
        services.append(hooked)
        for f, block in examples:
            first = block["text"].strip().splitlines()[0]
            reason = next((why for (name, start), why in NOT_RUN.items()
                           if os.path.basename(f) == name and first.startswith(start)), None)
            if reason:
                print(f"not run: {os.path.basename(f)}:{block['line']}: {reason}")
                continue
            service = (keyed if block["section"] in KEY_SECTIONS else
                       hooked if block["section"] in WEBHOOK_SECTIONS else plain)
            work = os.path.join(service.base, "work")
            os.makedirs(work, exist_ok=True)
            failures += run_example(f, block, service, work, shim, real_curl)
        # The examples that name the device's user and label leave them in
        # the registry as the docs name them.
        device = registry_device(plain)
        if device is None:
            failures.append(f"users.json has no device {DEVICE} after the examples")
        elif device.get("username") != "Ana" or device.get("device_label") != "Cam 7":
            failures.append(f"the examples left {DEVICE} in users.json as {json.dumps(device)}, not Ana / Cam 7")
        # ... and file their photos under the label they name.
        for folder, dirs, names in os.walk(plain.store):
            dirs[:] = [d for d in dirs if not d.startswith(".")]
            if names and not folder.endswith("_Cam 7"):
                failures.append(f"the examples filed {names} in {folder}, not under the label Cam 7")
    finally:
        for s in services:
            code = s.stop()
            if code not in (0, None):
                failures.append(f"the {os.path.basename(s.base)} service ended with status {code}: "
                                f"{open(os.path.join(s.base, 'out.txt')).read()[-1000:]}")
        if not failures:
            shutil.rmtree(base, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    if failures:
        print(f"the services' folders and output are kept in {base}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
