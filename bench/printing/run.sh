#!/usr/bin/env bash
# Printing benchmark: bench/printing/run.sh BUILD_DIR [ROUNDS]
# Download throughput of a 1 GiB file against `curl -o`, peak memory for 10 MB and 1 GiB, and
# the time of a whole print job for a 1 MB PDF on a private cups-pdf queue against `lp`, and the
# time to answer the queue's capabilities, first and from the cache, against `lpstat -l -p`.
# Needs root (private cupsd). Prints Markdown tables.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: bench/printing/run.sh BUILD_DIR [ROUNDS]}" && pwd)"
cmake --build "$build" --target printing_bench bridge_handshake_cost >/dev/null
ulimit -n "$(ulimit -Hn)"
exec /usr/bin/python3 "$here/printing_bench.py" "$build/bench/printing/printing_bench" "${2:-5}"
