#!/usr/bin/env bash
# Updater benchmark: bench/updater/run.sh BUILD_DIR [ROUNDS]
# Measures the peak memory of whole update runs for 10 MiB and 100 MiB signed packages, and
# verifies the 100 MiB one with the client's check and with `minisign -V`. Prints a Markdown table.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: bench/updater/run.sh BUILD_DIR [ROUNDS]}" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/merivane-bench-updater.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cmake --build "$build" --target updater_bench >/dev/null
"$build/bench/updater/updater_bench" "$here/../.." "$work" "${2:-5}"
