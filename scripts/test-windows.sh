#!/usr/bin/env bash
# Cross-builds the Windows target with mingw-w64 into the given folder and runs its tests under
# wine (with a private wine prefix; tests that need Xvfb, the loopback servers or the private
# cupsd start them through tests/win32/run_under_wine.py). Called by scripts/test.sh; extra
# arguments go to ctest.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$top/build-win}")"
shift || true
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-mingw64.cmake" \
  -DMERIVANE_UPDATE_PUBKEY="$(base64 -w0 "$top/tests/keys/test.pub")" >/dev/null
cmake --build "$build" -j "$(nproc)"
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -d "$WINEPREFIX" ] || wineboot --init >/dev/null 2>&1 || true
# One wine server for the whole run: without it every test pays the server's start-up.
wineserver -p || true  # fails when one is already running, which is as good
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# Wine's background services start with the first program and outlive it. Started here, with
# their output going nowhere, so that none of them holds a test's output pipe open (ctest would
# wait for it until the test's time limit).
wine cmd /c exit >/dev/null 2>&1 </dev/null || true
cd "$build"
ctest --output-on-failure --timeout 600 "$@"
