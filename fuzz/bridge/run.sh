#!/usr/bin/env bash
# Runs the bridge fuzz target:
#
#   fuzz/bridge/run.sh FUZZ_BUILD_DIR [SECONDS]
#
# FUZZ_BUILD_DIR is configured with CC=clang-16 CXX=clang++-16 -DMERIVANE_FUZZ=ON and has the
# target fuzz_bridge_handle_text built. The seeds in fuzz/bridge/corpus/ are copied to a working
# corpus under $TMPDIR; findings land there too. The last status line is printed at the end.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: fuzz/bridge/run.sh FUZZ_BUILD_DIR [SECONDS]}" && pwd)"
seconds="${2:-600}"
work="$(mktemp -d "${TMPDIR:-/tmp}/merivane-fuzz-bridge.XXXXXX")"
echo "working folder: $work"
mkdir -p "$work/corpus" "$work/artifacts"
cp "$here/corpus/"* "$work/corpus/"
status=0
"$build/fuzz/bridge/fuzz_bridge_handle_text" -max_total_time="$seconds" -max_len=8192 \
  -dict="$here/bridge.dict" -artifact_prefix="$work/artifacts/" "$work/corpus" \
  >"$work/log" 2>&1 || status=$?
echo "== fuzz_bridge_handle_text: $(grep -E '^#[0-9]+' "$work/log" | tail -n 1)"
echo "   corpus: $(ls "$work/corpus" | wc -l) inputs, findings: $(ls "$work/artifacts" | wc -l)"
[ "$status" -eq 0 ] || echo "stopped with a finding (exit $status); see $work/log"
exit "$status"
