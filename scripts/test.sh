#!/usr/bin/env bash
# Installs what is missing, builds with the test update key and runs the whole test suite.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/setup.sh"
build="$top/build-test"
"$top/scripts/build.sh" "$build" \
  -DMERIVANE_UPDATE_PUBKEY="$(base64 -w0 "$top/tests/keys/test.pub")"
(cd "$build" && ctest --output-on-failure --timeout 600 "$@")
# The Windows build of the same sources, tested under wine.
"$top/scripts/test-windows.sh" "$top/build-win"
