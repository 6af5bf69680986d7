#!/usr/bin/env bash
# Cross-builds the Windows target with mingw-w64 into the given folder and runs its tests under
# wine (with a private wine prefix and an Xvfb display for dialogs). Called by scripts/test.sh.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$top/build-win}"
shift || true
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-mingw64.cmake" \
  -DMERIVANE_UPDATE_PUBKEY="$(base64 -w0 "$top/tests/keys/test.pub")" >/dev/null
cmake --build "$build" -j "$(nproc)"
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -d "$WINEPREFIX" ] || wineboot --init >/dev/null 2>&1 || true
cd "$build"
ctest --output-on-failure --timeout 600 "$@"
