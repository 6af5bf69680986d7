#!/usr/bin/env bash
# Installs what is missing, builds the client, makes sure there is a print service and a
# printer, starts the demo CRM site on 127.0.0.1:18080 and opens the client. The demo site
# stops when the client ends.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

"$top/scripts/setup.sh"

# Only the client: the tests and benchmarks are built by scripts/test.sh.
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMERIVANE_BUILD_TESTS=OFF \
  -DMERIVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target merivane -j "$(nproc)"

print_service_running() { lpstat -r 2>/dev/null | grep -q 'is running'; }

# A desktop runs the print service; a fresh machine may have it installed but stopped. A
# scheduler named by CUPS_SERVER is the user's own business.
if [ -z "${CUPS_SERVER:-}" ] && ! print_service_running && command -v cupsd >/dev/null; then
  echo "Starting the print service (cupsd)"
  $SUDO systemctl start cups 2>/dev/null || $SUDO service cups start 2>/dev/null ||
    $SUDO cupsd || true
  for _ in $(seq 1 100); do
    print_service_running && break
    sleep 0.1
  done
  print_service_running || echo "The print service did not start; the client will say so." >&2
fi

# With no printer at all nothing could be printed: add the PDF printer of cups-pdf, whose
# jobs end as PDF files.
if [ -z "${CUPS_SERVER:-}" ] && print_service_running && [ -z "$(lpstat -e 2>/dev/null)" ]; then
  ppd=/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd
  if [ -f "$ppd" ] && $SUDO lpadmin -p PDF -E -v cups-pdf:/ -P "$ppd" 2>/dev/null; then
    $SUDO lpadmin -d PDF 2>/dev/null || true
    out="$(sed -n 's/^[[:space:]]*Out[[:space:]]\+//p' /etc/cups/cups-pdf.conf 2>/dev/null | tail -1)"
    out="${out:-\${HOME\}/PDF}"
    out="${out//\$\{HOME\}/$HOME}"
    out="${out//\$\{USER\}/$(id -un)}"
    echo "No printer was installed: added the PDF printer \"PDF\" (the default)."
    echo "What it prints is written as PDF files to $out"
  else
    echo "No printer is installed and the PDF printer could not be added." >&2
  fi
fi

/usr/bin/python3 "$top/demo/server.py" --port 18080 &
demo=$!
trap 'kill $demo 2>/dev/null || true' EXIT
sleep 0.5
"$build/src/app/merivane"
