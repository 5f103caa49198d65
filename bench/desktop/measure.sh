#!/usr/bin/env bash
# The desktop's own cost: runs stintra-desktop (under xvfb-run without a display) for SECONDS
# after a warm-up and prints the native process's resident memory and the CPU used by the whole
# application (the native process and every web view process it started), as a share of one core.
#
# usage: bench/desktop/measure.sh [--bin DIR] [--seconds N] [--warmup N] [-- ARGS for stintra-desktop]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BIN="$ROOT/build/release/bin"
SECONDS_TO_MEASURE=20
WARMUP=10
while (($#)); do
  case "$1" in
    --bin) BIN="$2"; shift 2 ;;
    --seconds) SECONDS_TO_MEASURE="$2"; shift 2 ;;
    --warmup) WARMUP="$2"; shift 2 ;;
    --) shift; break ;;
    *) echo "usage: $0 [--bin DIR] [--seconds N] [--warmup N] [-- ARGS]" >&2; exit 2 ;;
  esac
done

TICKS="$(getconf CLK_TCK)"
# utime + stime of a process and all its descendants, in clock ticks.
tree_ticks() {
  local pid="$1" total=0 child
  [[ -r /proc/$pid/stat ]] || { echo 0; return; }
  total=$(awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$pid/stat")
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
    total=$((total + $(tree_ticks "$child")))
  done
  echo "$total"
}

export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---no-sandbox --disable-gpu}"
launcher=()
[[ -n ${DISPLAY:-} ]] || launcher=(xvfb-run -a -s "-screen 0 1280x800x24")
"${launcher[@]}" "$BIN/stintra-desktop" "$@" >/dev/null 2>&1 &
runner=$!
trap 'kill -INT "$desktop" 2>/dev/null || true; wait "$runner" 2>/dev/null || true' EXIT
desktop=""
for _ in $(seq 100); do
  desktop="$(pgrep -n -x stintra-desktop || true)"
  [[ -n $desktop ]] && break
  sleep 0.1
done
[[ -n $desktop ]] || { echo "stintra-desktop did not start" >&2; exit 1; }
sleep "$WARMUP"
before="$(tree_ticks "$desktop")"
sleep "$SECONDS_TO_MEASURE"
after="$(tree_ticks "$desktop")"
rss_kb="$(awk '/VmRSS/ {print $2}' "/proc/$desktop/status")"
hwm_kb="$(awk '/VmHWM/ {print $2}' "/proc/$desktop/status")"
cpu="$(echo "scale=1; 100 * ($after - $before) / $TICKS / $SECONDS_TO_MEASURE" | bc)"
printf 'native resident memory: %d MiB (peak %d MiB)\n' $((rss_kb / 1024)) $((hwm_kb / 1024))
printf 'application CPU (native + web view): %s%% of one core over %ss\n' "$cpu" "$SECONDS_TO_MEASURE"
