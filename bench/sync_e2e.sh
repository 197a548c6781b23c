#!/usr/bin/env bash
# Runs bench_sync_e2e inside a throwaway keyring session (the development server keeps its
# master key and the desktop its device key there). Usage: bench/sync_e2e.sh BUILD_DIR
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BIN="$(cd "${1:?usage: bench/sync_e2e.sh BUILD_DIR}/bin" && pwd)"
exec "$ROOT/scripts/keyring-session" "$BIN/bench_sync_e2e" "$BIN"
