#!/usr/bin/env bash
# Filling a document's pages to the paper, as a print with "fit":"fill" does it on Windows:
# bench/printing/fill.sh BUILD_DIR [ROUNDS]
# Documents of 1, 200 and 2,000 pages (with object streams, as qpdf writes them), one of 50
# pages and 20 MB, one whose cross-reference offsets are all off by a line (read through for
# its objects), and 5 MB of 200,000 objects that each run to the end of the file (refused), each
# filled to A5 ROUNDS times (read, write the copy, remove it): the median time against copying
# the file (`cp`) and against qpdf rewriting it whole, and the peak memory against the
# document's size. Prints a Markdown table.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: bench/printing/fill.sh BUILD_DIR [ROUNDS]}" && pwd)"
rounds="${2:-9}"
cmake --build "$build" --target fill_bench >/dev/null
bench="$build/bench/printing/fill_bench"
work="$(mktemp -d "${TMPDIR:-/tmp}/merivane-fill-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
make_pdf() { /usr/bin/python3 "$here/../../tests/support/make_pdf.py" "$@"; }
make_pdf "$work/one.pdf" --marks
make_pdf "$work/p200.raw.pdf" --pages 200 --marks
qpdf --object-streams=generate "$work/p200.raw.pdf" "$work/p200.pdf"
make_pdf "$work/p2000.raw.pdf" --pages 2000 --marks
qpdf --object-streams=generate "$work/p2000.raw.pdf" "$work/p2000.pdf"
make_pdf "$work/big.pdf" --pages 50 --marks --pad 20000000
make_pdf "$work/moved.raw.pdf" --pages 2000 --marks
sed '1a % a line that moves every object after it' "$work/moved.raw.pdf" >"$work/moved.pdf"
/usr/bin/python3 -c 'import sys; open(sys.argv[1], "wb").write(b"%PDF-1.4\n" + b"".join(b"%d 0 obj << /ObjStm (" % i for i in range(1, 200000)))' "$work/tangle.pdf"

median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
# The median of ROUNDS runs of a command, in milliseconds.
timed_ms() {
  for _ in $(seq "$rounds"); do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    echo "$(( (end - start) / 1000 ))"
  done | median | awk '{ printf "%.2f", $1 / 1000 }'
}

echo "| document | size (MB) | fill (ms) | cp (ms) | qpdf rewrite (ms) | fill / qpdf | peak memory (MiB) |"
echo "|---|---|---|---|---|---|---|"
for doc in one p200 p2000 big moved tangle; do
  file="$work/$doc.pdf"
  out="$("$bench" "$file" "$rounds")"
  fill="$(echo "$out" | sed -n 's/^fill_s=\([0-9.]*\).*/\1/p' | median | awk '{ printf "%.2f", $1 * 1000 }')"
  pages="$(echo "$out" | sed -n 's/^pages=\([0-9]*\).*/\1/p')"
  refused="$(echo "$out" | grep -c 'refused=' || true)"
  [ "$refused" -eq 0 ] || pages="refused, $pages"
  peak="$(echo "$out" | sed -n 's/.*peak_kib=\([0-9]*\).*/\1/p' | awk '{ printf "%.1f", $1 / 1024 }')"
  cp_ms="$(timed_ms cp "$file" "$work/copy.pdf")"
  qpdf_ms="$(timed_ms qpdf "$file" "$work/copy.pdf")"
  size="$(stat -c %s "$file" | awk '{ printf "%.2f", $1 / 1e6 }')"
  ratio="$(awk -v a="$fill" -v b="$qpdf_ms" 'BEGIN { printf "%.2f", a / b }')"
  echo "| $pages pages ($doc) | $size | $fill | $cp_ms | $qpdf_ms | $ratio | $peak |"
done
