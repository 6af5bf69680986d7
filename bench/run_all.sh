#!/usr/bin/env bash
# Runs every benchmark of the project and prints one combined table:
#
#   bench/run_all.sh BUILD_DIR
#
# Each subject's bench/<subject>/run.sh BUILD_DIR prints its own Markdown table(s) (a first
# column naming the measure, value columns, and a "ratio" column where a floor or reference runs
# beside it). This script shows each subject's output, then all rows in one table with the date,
# the commit and the machine's core count. A missing subject is skipped with a note; a failing
# one is reported and the others still run (the exit status is then 1).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:?usage: bench/run_all.sh BUILD_DIR}"
build="$(cd "$build" && pwd)"
subjects=(startup bridge printing updater)
out="$(mktemp -d "${TMPDIR:-/tmp}/merivane-bench.XXXXXX")"
trap 'rm -rf "$out"' EXIT

status=0
for subject in "${subjects[@]}"; do
  script="$here/$subject/run.sh"
  if [ ! -f "$script" ]; then
    echo "not run: bench/$subject/run.sh does not exist" >"$out/$subject.skipped"
    echo "== $subject: skipped (bench/$subject/run.sh does not exist)" >&2
    continue
  fi
  echo "== $subject: running bench/$subject/run.sh" >&2
  start=$(date +%s)
  bash "$script" "$build" >"$out/$subject.out" 2>"$out/$subject.err"
  rc=$?
  echo "$(( $(date +%s) - start ))" >"$out/$subject.seconds"
  if [ $rc -ne 0 ]; then
    echo "$rc" >"$out/$subject.failed"
    echo "== $subject: failed with exit status $rc (last lines of its error output follow)" >&2
    tail -n 5 "$out/$subject.err" >&2
    status=1
  fi
done

commit="$(git -C "$here/.." rev-parse --short HEAD 2>/dev/null || echo unknown)"
/usr/bin/python3 "$here/combine_tables.py" "$out" "$commit" "$(nproc)" "${subjects[@]}"
exit $status
