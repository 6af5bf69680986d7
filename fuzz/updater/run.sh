#!/usr/bin/env bash
# Runs the updater fuzz targets one after another:
#
#   fuzz/updater/run.sh FUZZ_BUILD_DIR [SECONDS_PER_TARGET]
#
# FUZZ_BUILD_DIR is configured with CC=clang-16 CXX=clang++-16 -DMERIVANE_FUZZ=ON. The seeds in
# fuzz/updater/corpus/ are copied to a working corpus under $TMPDIR; crashes land in that folder
# too, and the script prints where. Each target's last status line is printed at the end.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: fuzz/updater/run.sh FUZZ_BUILD_DIR [SECONDS]}" && pwd)"
seconds="${2:-600}"
work="$(mktemp -d "${TMPDIR:-/tmp}/merivane-fuzz-updater.XXXXXX")"
echo "working folder: $work"
for target in release_answer minisign_key minisign_signature; do
  mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
  cp "$here/corpus/$target/"* "$work/$target/corpus/"
  "$build/fuzz/updater/fuzz_$target" -max_total_time="$seconds" -max_len=4096 \
    -artifact_prefix="$work/$target/artifacts/" "$work/$target/corpus" \
    >"$work/$target/log" 2>&1 || echo "fuzz_$target stopped with a finding (see $work/$target)"
done
for target in release_answer minisign_key minisign_signature; do
  echo "== fuzz_$target: $(grep -E '^#[0-9]+' "$work/$target/log" | tail -n 1)"
  echo "   corpus: $(ls "$work/$target/corpus" | wc -l) inputs, findings: $(ls "$work/$target/artifacts" | wc -l)"
done
