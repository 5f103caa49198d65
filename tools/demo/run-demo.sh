#!/usr/bin/env bash
# The end-to-end demo: emulated simulators -> stintra-agent -> the dev cloud.
#
# Starts the dev cloud on the development profile's address (localhost:8080, status
# 8081), an rFactor 2 dedicated server with 24 cars, an iRacing session, an Assetto Corsa client
# and an Assetto Corsa dedicated server (attached through the agent's configuration file), runs
# stintra-agent against them for a while, then prints what the server received. Everything it
# starts is stopped on the way out. The cloud keeps nothing (no data folder).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BIN="$ROOT/build/release/bin"
DURATION=60
TIME_SCALE=10
INGEST_PORT=8080
STATUS_PORT=8081

usage() {
  cat <<USAGE
usage: tools/demo/run-demo.sh [--duration SECONDS] [--time-scale X] [--bin DIR]

  --duration SECONDS  how long the agent runs [60]
  --time-scale X      race seconds per real second of the emulated races [10]
  --bin DIR           where stintra-agent and simfeed are [build/release/bin]
USAGE
}

while (($#)); do
  case "$1" in
    --duration) DURATION="${2:?--duration needs a value}"; shift 2 ;;
    --duration=*) DURATION="${1#*=}"; shift ;;
    --time-scale) TIME_SCALE="${2:?--time-scale needs a value}"; shift 2 ;;
    --time-scale=*) TIME_SCALE="${1#*=}"; shift ;;
    --bin) BIN="${2:?--bin needs a value}"; shift 2 ;;
    --bin=*) BIN="${1#*=}"; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
[[ $DURATION =~ ^[0-9]+$ && $DURATION -gt 0 ]] || { echo "demo: --duration must be whole seconds above 0" >&2; exit 2; }

say() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

AGENT="$BIN/stintra-agent"
SIMFEED="$BIN/simfeed"
SERVER_JS="$ROOT/tools/dev-cloud/dist/server.js"
[[ -x $AGENT ]] || die "$AGENT is missing: build first (./dev build release)"
[[ -x $SIMFEED ]] || die "$SIMFEED is missing: build first (./dev build release)"
[[ -f $SERVER_JS ]] || die "$SERVER_JS is missing: build first (./dev build release)"
command -v node >/dev/null || die "node is missing: run ./dev setup"

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for port in "$INGEST_PORT" "$STATUS_PORT"; do
  if port_busy "$port"; then
    die "port $port is busy; the demo needs localhost:$INGEST_PORT and :$STATUS_PORT free (stop whatever listens there, e.g. ./dev cloud)"
  fi
done

WORK="$(mktemp -d "${TMPDIR:-/tmp}/stintra-demo.XXXXXX")"
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -CONT "$pid" 2>/dev/null || true; kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to 15 s for the first line of a file; prints it.
first_line() {
  local file="$1" what="$2"
  for _ in $(seq 150); do
    if [[ -s $file ]] && IFS= read -r line <"$file"; then printf '%s\n' "$line"; return 0; fi
    sleep 0.1
  done
  echo "demo: $what did not start; its output:" >&2
  cat "$file" "${file%.out}.err" >&2 2>/dev/null || true
  return 1
}

# A key for this run only: the server accepts it, the agent sends it. Neither sees it on a
# command line.
API_KEY="demo-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"

say "starting the dev cloud on localhost:$INGEST_PORT (status 127.0.0.1:$STATUS_PORT)"
STINTRA_DEV_API_KEYS="$API_KEY" node "$SERVER_JS" --port "$INGEST_PORT" --status-port "$STATUS_PORT" \
  >"$WORK/server.out" 2>"$WORK/server.err" &
PIDS+=($!)
first_line "$WORK/server.out" "the dev cloud" >/dev/null

say "starting the emulated simulators (time scale $TIME_SCALE)"
# Starts one emulator; its announcement line lands in $WORK/<name>.out.
feed() {
  local name="$1"
  shift
  "$SIMFEED" "$@" --time-scale "$TIME_SCALE" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  PIDS+=($!)
}
pid_of() { first_line "$WORK/$1.out" "simfeed $1" | sed -n 's/.* pid=\([0-9]*\) .*/\1/p'; }

feed rf2 rf2 --cars 24 --seed 1
feed iracing iracing --cars 20 --seed 2
feed ac ac --cars 12 --seed 3
feed acserver acserver --cars 16 --seed 4 --port 0
RF2_PID="$(pid_of rf2)"
IR_PID="$(pid_of iracing)"
AC_PID="$(pid_of ac)"
ACSERVER="$(first_line "$WORK/acserver.out" "simfeed acserver" | sed -n 's|.*udp://\([0-9.]*:[0-9]*\).*|\1|p')"
[[ -n $RF2_PID && -n $IR_PID && -n $AC_PID && -n $ACSERVER ]] || die "an emulator did not start"
echo "  rFactor 2 dedicated server, 24 cars (pid $RF2_PID)" >&2
echo "  iRacing session, 20 cars (pid $IR_PID)" >&2
echo "  Assetto Corsa client (pid $AC_PID)" >&2
echo "  Assetto Corsa dedicated server, 16 cars (plug-in port $ACSERVER)" >&2

cat >"$WORK/agent.yaml" <<YAML
# Written by the demo: the dedicated server the agent attaches to over UDP.
acsp:
  - name: demo-club
    listen_udp_port: 0
    server_address: $ACSERVER
YAML

say "running stintra-agent for ${DURATION}s (dev profile)"
agent_args=(--profile dev --config "$WORK/agent.yaml" --duration "$DURATION"
  --pid "$RF2_PID" --pid "$IR_PID" --pid "$AC_PID")
set +e
if [[ -t 2 ]]; then
  STINTRA_API_KEY="$API_KEY" "$AGENT" "${agent_args[@]}"
else
  echo "  (no terminal: the agent's JSON log goes to a file; progress every 10 s)" >&2
  STINTRA_API_KEY="$API_KEY" "$AGENT" "${agent_args[@]}" 2>"$WORK/agent.log" &
  agent_pid=$!
  PIDS+=("$agent_pid")
  elapsed=0
  while kill -0 "$agent_pid" 2>/dev/null; do
    sleep 1
    elapsed=$((elapsed + 1))
    if ((elapsed % 10 == 0)); then echo "  ${elapsed}s: $(grep -c . "$WORK/agent.log") log lines" >&2; fi
  done
  wait "$agent_pid"
fi
agent_status=$?
set -e
if ((agent_status != 0)); then
  [[ -f $WORK/agent.log ]] && tail -n 20 "$WORK/agent.log" >&2
  die "stintra-agent exited with status $agent_status"
fi

say "summary"
node "$ROOT/tools/demo/summary.mjs" "http://127.0.0.1:$STATUS_PORT/status" "http://127.0.0.1:$INGEST_PORT"
