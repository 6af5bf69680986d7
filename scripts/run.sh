#!/usr/bin/env bash
# Installs what is missing, builds, starts the demo CRM site on 127.0.0.1:18080 and opens the
# client. The demo site stops when the client ends.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build"
/usr/bin/python3 "$top/demo/server.py" --port 18080 &
demo=$!
trap 'kill $demo 2>/dev/null || true' EXIT
sleep 0.5
"$top/build/src/app/merivane"
