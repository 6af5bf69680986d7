#!/usr/bin/env bash
# Installs what is missing, builds with the test update key and runs the whole test suite.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/setup.sh" debian-packages.txt debian-packages-test.txt
build="$top/build-test"
"$top/scripts/build.sh" "$build" \
  -DMERIVANE_UPDATE_PUBKEY="$(base64 -w0 "$top/tests/keys/test.pub")"
(cd "$build" && ctest --output-on-failure --timeout 600 "$@")
# The fuzz targets, built with clang and the sanitizers, each fuzzed briefly (fuzz.* tests,
# one core each).
"$top/fuzz/build.sh" "$top/build-fuzz"
(cd "$top/build-fuzz" && ctest --output-on-failure --timeout 600 -j "$(nproc)" "$@")
# The Windows build of the same sources, tested under wine.
"$top/scripts/test-windows.sh" "$top/build-win"
