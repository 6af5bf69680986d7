#!/usr/bin/env bash
# A private CUPS scheduler for tests and benchmarks.
#
#   cupsd.sh start DIR   starts cupsd with everything under ROOT and prints, one per line, the
#                        variables a caller exports (shell syntax, safe to eval):
#                          CUPS_SERVER=ROOT/cups.sock   the scheduler's only socket (no TCP port)
#                          MERIVANE_CUPS_DIR=ROOT       (logs in ROOT/log: page_log, error_log)
#                          MERIVANE_CUPS_QUEUES="merivane_pdf merivane_pdf2"
#                          MERIVANE_CUPS_DEFAULT=merivane_pdf
#                          MERIVANE_CUPS_OUT=ROOT/out   each queue writes its PDFs to out/<queue>
#                        ROOT is DIR, unless the "lp" user cannot reach DIR (a parent without
#                        o+x) or DIR is too long for a socket path: then ROOT is a new folder
#                        under /tmp, removed by stop.
#   cupsd.sh start DIR OWNER_PID
#                        the same, and the scheduler stops by itself once process OWNER_PID
#                        has ended (so a crashed test leaves nothing running).
#   cupsd.sh restart DIR stops that scheduler and starts it again on the same socket, with the
#                        queues it had (as a print service restarts under running programs).
#   cupsd.sh add-trays DIR NAME [LPADMIN_OPTION...]
#                        adds queue NAME to that scheduler: the queues' PPD plus two-sided
#                        printing and two trays ("Upper" / "Upper Tray", "Lower" / "Lower Tray",
#                        Upper by default); its device is /dev/null. The options go to lpadmin.
#   cupsd.sh stop DIR    stops that scheduler and removes what start put outside DIR.
#
# Must run as root (cupsd starts the cups-pdf backend as root).
#
# Both queues are cups-pdf queues: a job ends as a PDF file in out/<queue>, named after the job
# id and title. cups-pdf reads its settings from /etc/cups/cups-pdf-<name>.conf, <name> being
# the device URI's path, and that folder is compiled in. To keep everything private, cupsd
# runs in a mount namespace of its own in which DIR/etc is mounted over /etc/cups. Where a
# namespace cannot be made, the per-queue files go into the real /etc/cups under names unique
# to DIR, and stop removes them.
#
# The queues use the cups-pdf PPD with one addition, a ColorModel option (Gray / RGB), so that
# a job's print-color-mode reaches Ghostscript: monochrome jobs come out as gray PDFs. Pages are
# not turned by Ghostscript (AutoRotatePages=/None), so a landscape job shows as content turned
# on the page, as on paper.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
queues=(merivane_pdf merivane_pdf2)
default_queue=merivane_pdf
system_ppd=/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd

usage() {
  echo "usage: $0 start DIR [OWNER_PID] | restart DIR | add-trays DIR NAME [OPTION...] | stop DIR" >&2
  exit 2
}

[ $# -ge 2 ] || usage
action="$1"
dir="$2"
shift 2
if [ "$action" = add-trays ]; then
  [ $# -ge 1 ] || usage
else
  [ $# -le 1 ] || usage
fi
owner="${1:-}"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
# Everything of the scheduler lives under $root: DIR itself, or, when the "lp" user (who runs
# the filters) cannot reach DIR or DIR is too long for a socket path, a private folder under
# /tmp that DIR/root names and stop removes.
root="$dir"
[ -f "$dir/root" ] && root="$(cat "$dir/root")"
# cups-pdf names its per-queue settings after the device URI; the token keeps two private
# schedulers that share the real /etc/cups (fallback mode) apart.
token="mv$(printf '%s' "$dir" | md5sum | cut -c1-12)"

# Ends the running scheduler and waits until it has gone.
end_cupsd() {
  if [ -f "$dir/cupsd.pid" ]; then
    pid="$(cat "$dir/cupsd.pid")"
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$dir/cupsd.pid"
  fi
}

stop() {
  rm -f "$dir/restarting"
  end_cupsd
  if [ -f "$dir/fallback-files" ]; then
    while IFS= read -r f; do rm -f "$f"; done <"$dir/fallback-files"
    rm -f "$dir/fallback-files"
  fi
  rm -f "$root/cups.sock"
  if [ "$root" != "$dir" ]; then
    rm -rf "$root"
    rm -f "$dir/root"
    root="$dir"
  fi
}

write_config() {
  mkdir -p "$root"/{etc/ppd,etc/ssl,state,cache,spool/tmp,log,out,cups-pdf-spool}
  chmod 0755 "$root" "$root/out"
  chmod 0755 "$root/etc" "$root/etc/ppd"
  chmod 1777 "$root/spool/tmp" "$root/cups-pdf-spool"

  cat >"$root/etc/cups-files.conf" <<EOF
ServerRoot $root/etc
StateDir $root/state
CacheDir $root/cache
RequestRoot $root/spool
TempDir $root/spool/tmp
ServerBin /usr/lib/cups
DataDir /usr/share/cups
DocumentRoot /usr/share/cups/doc-root
AccessLog $root/log/access_log
ErrorLog $root/log/error_log
PageLog $root/log/page_log
Printcap $root/state/printcap
FileDevice Yes
User lp
Group lp
SystemGroup root
Sandboxing Relaxed
EOF

  cat >"$root/etc/cupsd.conf" <<EOF
LogLevel info
Listen $sock
Browsing No
BrowseLocalProtocols none
DefaultShared No
WebInterface No
DefaultAuthType None
JobRetryLimit 0
MaxJobs 0
PreserveJobHistory Yes
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF

  # The cups-pdf PPD plus a colour model choice that turns a monochrome job gray in
  # Ghostscript's pdfwrite (which honours ColorConversionStrategy in setpagedevice).
  {
    cat "$system_ppd"
    cat <<'EOF'

*OpenUI *ColorModel/Color Mode: PickOne
*OrderDependency: 10 AnySetup *ColorModel
*DefaultColorModel: RGB
*ColorModel Gray/Grayscale: "<</ProcessColorModel /DeviceGray /ColorConversionStrategy /Gray>> setpagedevice"
*ColorModel RGB/Color: "<</ProcessColorModel /DeviceRGB>> setpagedevice"
*CloseUI: *ColorModel
EOF
  } >"$root/etc/merivane-pdf.ppd"

  for q in "${queues[@]}"; do
    mkdir -p "$root/out/$q"
    chmod 0777 "$root/out/$q"
    cat >"$root/etc/cups-pdf-$token-$q.conf" <<EOF
Out $root/out/$q
Spool $root/cups-pdf-spool
Log $root/log
GSTmp $root/spool/tmp
Label 1
TitlePref 0
LogType 3
Grp root
GSCall %s -q -dCompatibilityLevel=%s -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile="%s" -dAutoRotatePages=/None -dAutoFilterColorImages=false -dColorImageFilter=/FlateEncode -dPDFSETTINGS=/prepress -c -f %s
UserUMask 0022
EOF
  done
}

wait_ready() {
  local pid="$1"
  for _ in $(seq 1 200); do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "cupsd exited; see $root/log/error_log" >&2
      tail -20 "$root/log/error_log" >&2 2>/dev/null || true
      return 1
    fi
    if [ -S "$sock" ] && CUPS_SERVER="$sock" lpstat -r 2>/dev/null | grep -q 'is running'; then
      return 0
    fi
    sleep 0.05
  done
  echo "cupsd did not answer within 10 s" >&2
  return 1
}

# Starts cupsd on the configuration under $root and waits until it answers.
launch() {
  local pid
  if unshare -m --propagation private true 2>/dev/null; then
    # Own mount namespace: our etc folder is /etc/cups for cupsd and its backends only.
    unshare -m --propagation private /bin/sh -c \
      'mount --bind "$1/etc" /etc/cups && exec cupsd -f -c "$1/etc/cupsd.conf" -s "$1/etc/cups-files.conf"' \
      sh "$root" </dev/null >"$root/log/cupsd.out" 2>&1 &
    pid=$!
  else
    : >"$dir/fallback-files"
    for q in "${queues[@]}"; do
      cp "$root/etc/cups-pdf-$token-$q.conf" "/etc/cups/cups-pdf-$token-$q.conf"
      echo "/etc/cups/cups-pdf-$token-$q.conf" >>"$dir/fallback-files"
    done
    cupsd -f -c "$root/etc/cupsd.conf" -s "$root/etc/cups-files.conf" </dev/null \
      >"$root/log/cupsd.out" 2>&1 &
    pid=$!
  fi
  echo "$pid" >"$dir/cupsd.pid"
  wait_ready "$pid" || {
    stop
    exit 1
  }
}

restart() {
  if [ ! -f "$dir/cupsd.pid" ]; then
    echo "no scheduler of $dir is running" >&2
    exit 1
  fi
  sock="$root/cups.sock"
  : >"$dir/restarting"
  end_cupsd
  rm -f "$sock"
  launch
  rm -f "$dir/restarting"
}

start() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "cupsd.sh must run as root" >&2
    exit 1
  fi
  stop
  chmod 0755 "$dir"
  if [ ${#dir} -gt 80 ] || ! runuser -u lp -- test -x "$dir" 2>/dev/null; then
    root="$(mktemp -d /tmp/merivane-cupsd.XXXXXX)"
    echo "$root" >"$dir/root"
  fi
  sock="$root/cups.sock"
  write_config

  launch

  export CUPS_SERVER="$sock"
  local out
  for q in "${queues[@]}"; do
    # lpadmin warns that PPD drivers are deprecated on every call; show only real failures.
    if ! out="$(lpadmin -p "$q" -E -v "cups-pdf:/$token-$q" -P "$root/etc/merivane-pdf.ppd" \
      -o printer-error-policy=abort-job 2>&1)"; then
      echo "$out" >&2
      stop
      exit 1
    fi
  done
  lpadmin -d "$default_queue"

  if [ -n "$owner" ]; then
    # Watches until the owner ends, then stops the scheduler; gives up once the scheduler has
    # been stopped (a restart leaves a mark while it has no scheduler running).
    (
      while kill -0 "$owner" 2>/dev/null; do
        [ -f "$dir/cupsd.pid" ] || [ -f "$dir/restarting" ] || exit 0
        sleep 1
      done
      "$here/cupsd.sh" stop "$dir"
    ) </dev/null >/dev/null 2>&1 &
  fi

  printf 'CUPS_SERVER=%q\n' "$sock"
  printf 'MERIVANE_CUPS_DIR=%q\n' "$root"
  printf 'MERIVANE_CUPS_QUEUES=%q\n' "${queues[*]}"
  printf 'MERIVANE_CUPS_DEFAULT=%q\n' "$default_queue"
  printf 'MERIVANE_CUPS_OUT=%q\n' "$root/out"
}

add_trays() {
  local name="$1"
  shift
  local ppd="$root/etc/$name.ppd"
  {
    cat "$root/etc/merivane-pdf.ppd"
    cat <<'EOF'

*OpenUI *Duplex/Two-Sided: PickOne
*DefaultDuplex: None
*Duplex None/Off: "<</Duplex false>>setpagedevice"
*Duplex DuplexNoTumble/Long Edge: "<</Duplex true/Tumble false>>setpagedevice"
*Duplex DuplexTumble/Short Edge: "<</Duplex true/Tumble true>>setpagedevice"
*CloseUI: *Duplex
*OpenUI *InputSlot/Media Source: PickOne
*DefaultInputSlot: Upper
*InputSlot Upper/Upper Tray: "<</MediaPosition 0>>setpagedevice"
*InputSlot Lower/Lower Tray: "<</MediaPosition 1>>setpagedevice"
*CloseUI: *InputSlot
EOF
  } >"$ppd"
  local out
  if ! out="$(CUPS_SERVER="$root/cups.sock" lpadmin -p "$name" -E -v file:///dev/null -P "$ppd" "$@" 2>&1)"; then
    echo "$out" >&2
    exit 1
  fi
}

case "$action" in
  add-trays) add_trays "$@" ;;
  start) start ;;
  restart) restart ;;
  stop) stop ;;
  *) usage ;;
esac
