#!/usr/bin/env bash
# Runs the fuzz targets one after another, each for SECONDS from a copy of its seed corpus:
#
#   fuzz/run.sh [--no-build] [--smoke] SECONDS [TARGET...]
#
# TARGET is a name without "fuzz_" (bridge_request, print_request, ...); all of them when none
# is given. The targets are built first (fuzz/build.sh) into $MERIVANE_FUZZ_BUILD, build-fuzz/
# by default, unless --no-build. Every target gets a working folder with its grown corpus, its
# log and its findings (crashes, sanitizer reports, leaks, hangs), under $TMPDIR; the figures
# of each run (executions, coverage, corpus, findings) are printed at the end. --smoke (the
# ctest runs) removes the working folder when nothing was found. Exits non-zero when any target
# found something. Long runs on a shared machine: nice -n 19 fuzz/run.sh 600.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${MERIVANE_FUZZ_BUILD:-$top/build-fuzz}"
do_build=1
smoke=0
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) do_build=0; shift ;;
    --smoke) smoke=1; shift ;;
    *) break ;;
  esac
done
seconds="${1:?usage: fuzz/run.sh [--no-build] [--smoke] SECONDS [TARGET...]}"
shift
[ "$do_build" -eq 0 ] || "$top/fuzz/build.sh" "$build"
manifest="$build/fuzz/targets.tsv"
[ -f "$manifest" ] || { echo "no fuzz build in $build (run fuzz/build.sh)" >&2; exit 2; }

# Sanitizer reports name functions and lines through clang's own symbolizer, which Debian keeps
# outside PATH.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && [ -x /usr/lib/llvm-16/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
fi

wanted=("$@")
if [ ${#wanted[@]} -eq 0 ]; then
  mapfile -t wanted < <(cut -f1 "$manifest")
fi

# The working folders of this run.
run_dir="$(mktemp -d "${TMPDIR:-/tmp}/merivane-fuzz.XXXXXX")"
summary=()
failed=0
for name in "${wanted[@]}"; do
  line="$(awk -F'\t' -v n="$name" '$1 == n' "$manifest")"
  [ -n "$line" ] || { echo "no fuzz target $name in $manifest" >&2; exit 2; }
  IFS=$'\t' read -r _ exe corpus dict max_len <<<"$line"
  work="$run_dir/$name"
  mkdir -p "$work/corpus" "$work/findings"
  cp -r "$corpus/." "$work/corpus/"
  args=(-max_total_time="$seconds" -max_len="$max_len" -timeout=20 -print_final_stats=1
        -artifact_prefix="$work/findings/")
  [ "$dict" = "-" ] || args+=(-dict="$dict")
  status=0
  # The working folder is the current folder: a target's scratch files go there too.
  (cd "$work" && "$exe" "${args[@]}" "$work/corpus") >"$work/log" 2>&1 || status=$?
  findings="$(find "$work/findings" -type f | wc -l)"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)"
  cov="$(grep -E '^#[0-9]+' "$work/log" | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*' | tail -n 1)"
  speed="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log" | tail -n 1)"
  summary+=("$(printf '%-20s %s executions (%s/s), %s, findings: %s' "$name" "${execs:-?}" \
    "${speed:-?}" "${cov:-no coverage line}" "$findings")")
  if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
    failed=1
    echo "== fuzz_$name found something (exit $status): $work" >&2
    grep -E -A40 'ERROR: |runtime error|==ERROR|invariant broken|deadly signal' "$work/log" | head -n 80 >&2 || tail -n 40 "$work/log" >&2
  elif [ "$smoke" -eq 1 ]; then
    rm -rf "$work"
  fi
done
printf '%s\n' "${summary[@]}"
if [ "$smoke" -eq 1 ] && [ "$failed" -eq 0 ]; then
  rm -rf "$run_dir"
else
  echo "working folders: $run_dir"
fi
exit "$failed"
