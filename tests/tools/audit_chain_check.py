#!/usr/bin/env python3
"""Independent check of plain audit day files, written from the documented format only.

For every non-blank line: the SHA-256 of the canonical form of the entry without its "hash"
(keys sorted, no blanks after "," and ":", UTF-8 as is) must equal the stored "hash", and
"prev_hash" must equal the previous entry's "hash" (the first entry of the first file given
starts at the genesis hash, 64 zeros). Files are given in chain order. Prints one line per
problem and exits 1, or prints "OK <entries>" and exits 0.
"""
import hashlib
import json
import sys

GENESIS = "0" * 64


def main(paths):
    problems = []
    running = GENESIS
    entries = 0
    for path in paths:
        name = path.rsplit("/", 1)[-1]
        with open(path, encoding="utf-8", newline="\n") as f:
            lines = f.read().split("\n")
        for num, line in enumerate(lines, 1):
            if not line.strip():
                continue
            entry = json.loads(line)
            entries += 1
            stored = entry.pop("hash", None)
            canonical = json.dumps(entry, sort_keys=True, separators=(",", ":"),
                                   ensure_ascii=False)
            if hashlib.sha256(canonical.encode("utf-8")).hexdigest() != stored:
                problems.append(f"{name}: line {num}: hash mismatch")
            if entry.get("prev_hash") != running:
                problems.append(f"{name}: line {num}: prev_hash mismatch")
            running = stored or GENESIS
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"OK {entries}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
