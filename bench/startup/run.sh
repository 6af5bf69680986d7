#!/usr/bin/env bash
# Start-up benchmark: bench/startup/run.sh BUILD_DIR [ROUNDS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec flock /tmp/merivane-fixed-ports.lock /usr/bin/python3 "$here/startup_bench.py" "$@"
