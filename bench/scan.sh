#!/usr/bin/env bash
# Rescan of an unchanged tree against a bare lstat walk (the ratio on the last line), after
# first-scan hashing throughput against `openssl dgst -sha256` on the same file.
set -euo pipefail
build="${1:-build/release}"
echo "== hashing against openssl dgst -sha256"
"$build/bin/bench_hash" | sed 's/^ratio:/hash ratio:/'
echo "== unchanged rescan against a bare lstat walk"
"$build/bin/bench_scan_unchanged"
