#!/usr/bin/env python3
"""Checks an export archive against the store it came from.

Every entry but the manifest must be byte for byte the file of that name
below the upload root; the manifest must list each photo once with its size
and SHA-256. Prints the photo names, one a line, sorted. Exit status 1 with
the reason on a mismatch."""
import csv
import hashlib
import io
import os
import sys
import zipfile


def sha256_of(read, size):
    digest = hashlib.sha256()
    seen = 0
    while True:
        block = read(1 << 20)
        if not block:
            break
        digest.update(block)
        seen += len(block)
    return digest.hexdigest(), seen


def main():
    archive, root = sys.argv[1], sys.argv[2]
    z = zipfile.ZipFile(archive)
    names = [i.filename for i in z.infolist()]
    manifests = [n for n in names if n.endswith("/manifest.csv")]
    if len(manifests) != 1 or names[0] != manifests[0]:
        sys.exit("manifest missing or not first: %r" % names[:3])
    rows = list(csv.DictReader(io.TextIOWrapper(z.open(manifests[0]), "utf-8", newline="")))
    by_path = {r["path"]: r for r in rows}
    photos = names[1:]
    if sorted(by_path) != sorted(photos):
        sys.exit("manifest paths differ from the entries")
    for info in z.infolist()[1:]:
        with z.open(info) as entry, open(os.path.join(root, info.filename), "rb") as stored:
            got, got_size = sha256_of(entry.read, info.file_size)
            want, want_size = sha256_of(stored.read, 0)
        if got != want or got_size != want_size:
            sys.exit("entry %s differs from the stored photo" % info.filename)
        row = by_path[info.filename]
        if row["sha256"] != want or int(row["size"]) != want_size:
            sys.exit("manifest row of %s is wrong: %r" % (info.filename, row))
    for name in sorted(photos):
        print(name)


if __name__ == "__main__":
    main()
