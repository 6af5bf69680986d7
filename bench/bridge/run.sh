#!/usr/bin/env bash
# Bridge load benchmark: bench/bridge/run.sh BUILD_DIR [N...]
# Builds nothing: BUILD_DIR must hold bench/bridge/{bridge_load,bridge_bench_server,
# bridge_echo_server}. Runs the real bridge (in a headless application) and a bare Beast
# server side by side for N = 1 100 1000 10000 connections (or the given N) and prints a
# Markdown table. The bare server is run twice: listing the bridge's folder per message (the
# listing floor) and as an echo server. The temp folder is a scratch folder (the load tool makes
# the empty print folder "bench-empty" in it), and CUPS_SERVER points at a socket with no
# scheduler, so the greeting is empty.
set -euo pipefail
build="$(cd "${1:?usage: bench/bridge/run.sh BUILD_DIR [N...]}" && pwd)"
shift
for tool in bridge_load bridge_bench_server bridge_echo_server; do
  if [ ! -x "$build/bench/bridge/$tool" ]; then
    echo "missing $build/bench/bridge/$tool (build the target $tool first)" >&2
    exit 2
  fi
done
work="$(mktemp -d "${TMPDIR:-/tmp}/merivane-bench-bridge.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tmp" "$work/home/.cache" "$work/home/.local/share"
export TMPDIR="$work/tmp" HOME="$work/home" XDG_CACHE_HOME="$work/home/.cache"
export XDG_DATA_HOME="$work/home/.local/share" CUPS_SERVER="$work/no-cupsd.sock"
ulimit -n "$(ulimit -Hn)"
echo "Bridge load (the real bridge on a headless application vs a bare Beast server listing" \
  "the same folder per message, and the same server echoing;" \
  "$(nproc) cores, runtime threads as in the client):"
echo
"$build/bench/bridge/bridge_load" "$build/bench/bridge/bridge_bench_server" \
  "$build/bench/bridge/bridge_echo_server" "$@"
