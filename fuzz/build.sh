#!/usr/bin/env bash
# Configures and builds the fuzz targets: fuzz/build.sh [BUILD_DIR] (default build-fuzz/).
# clang 16 from Debian with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer on every
# library; only the fuzz targets and what they link are built (no window shell, no tests).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$top/build-fuzz}"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DMERIVANE_FUZZ=ON -DMERIVANE_BUILD_TESTS=OFF -DMERIVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target merivane_fuzz -j "$(nproc)"
