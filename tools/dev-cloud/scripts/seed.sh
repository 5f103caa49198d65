#!/usr/bin/env bash
# Fills a dev cloud data folder with a short emulated race, streamed the real way: simfeed ->
# stintra-agent -> the dev cloud, so that the cloud pages have history on a fresh machine.
# Everything it starts is stopped on the way out; the dev cloud must not be running on the
# same data folder (it holds a lock on it).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BIN="$ROOT/build/release/bin"
DATA="$ROOT/build/dev-cloud/data"
SIM=rf2
CARS=8
LAPS=4
TIME_SCALE=20
SEED=7
DURATION=""

usage() {
  cat <<USAGE
usage: ./dev cloud seed [--data DIR] [--sim rf2|iracing|ac] [--cars N] [--laps N]
                        [--time-scale X] [--seed S] [--duration SECONDS] [--bin DIR]

  --data DIR          data folder to fill [build/dev-cloud/data, the one ./dev cloud uses]
  --sim KIND          emulated simulator [rf2]
  --cars N            cars in the race [8]
  --laps N            race length in laps [4]
  --time-scale X      race seconds per real second [20]
  --seed S            seed of the race (a new seed gives a new race) [7]
  --duration SECONDS  how long the agent streams [enough for the race at that time scale]
  --bin DIR           where stintra-agent and simfeed are [build/release/bin]
USAGE
}

value() { [[ -n ${2:-} ]] || { echo "seed: $1 needs a value" >&2; exit 2; }; }
while (($#)); do
  case "$1" in
    --data | --sim | --cars | --laps | --time-scale | --seed | --duration | --bin) value "$1" "${2:-}" ;;&
    --data) DATA="$2"; shift 2 ;;
    --sim) SIM="$2"; shift 2 ;;
    --cars) CARS="$2"; shift 2 ;;
    --laps) LAPS="$2"; shift 2 ;;
    --time-scale) TIME_SCALE="$2"; shift 2 ;;
    --seed) SEED="$2"; shift 2 ;;
    --duration) DURATION="$2"; shift 2 ;;
    --bin) BIN="$2"; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
[[ $SIM =~ ^(rf2|iracing|ac)$ ]] || { echo "seed: --sim must be rf2, iracing or ac" >&2; exit 2; }
for n in "$CARS" "$LAPS" "$SEED"; do [[ $n =~ ^[0-9]+$ && $n -gt 0 ]] || { echo "seed: --cars, --laps and --seed take whole numbers above 0" >&2; exit 2; }; done
[[ $TIME_SCALE =~ ^[0-9]+([.][0-9]+)?$ ]] || { echo "seed: --time-scale must be a number" >&2; exit 2; }
# About two minutes of race a lap, plus time to attach and to send the last lap.
[[ -n $DURATION ]] || DURATION=$(awk -v l="$LAPS" -v s="$TIME_SCALE" 'BEGIN { printf "%d", l * 120 / s + 20 }')
[[ $DURATION =~ ^[0-9]+$ && $DURATION -gt 0 ]] || { echo "seed: --duration must be whole seconds above 0" >&2; exit 2; }

say() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }
die() { printf 'seed: %s\n' "$*" >&2; exit 1; }

AGENT="$BIN/stintra-agent"
SIMFEED="$BIN/simfeed"
SERVER_JS="$HERE/dist/server.js"
[[ -x $AGENT && -x $SIMFEED ]] || die "stintra-agent and simfeed are missing in $BIN: build first (./dev build release)"
[[ -f $SERVER_JS ]] || die "$SERVER_JS is missing: build the dev cloud first"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/stintra-seed.XXXXXX")"
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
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

first_line() {
  local file="$1" what="$2" line
  for _ in $(seq 150); do
    if [[ -s $file ]] && IFS= read -r line <"$file"; then printf '%s\n' "$line"; return 0; fi
    sleep 0.1
  done
  cat "$file" "${file%.out}.err" >&2 2>/dev/null || true
  die "$what did not start"
}

# A key for this run only, handed over through the environment.
KEY="seed-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"

say "starting the dev cloud on data folder $DATA"
STINTRA_DEV_API_KEYS="$KEY" node "$SERVER_JS" --port 0 --status-port 0 --host 127.0.0.1 --data "$DATA" \
  >"$WORK/cloud.out" 2>"$WORK/cloud.err" &
CLOUD_PID=$!
PIDS+=("$CLOUD_PID")
LISTENING="$(first_line "$WORK/cloud.out" "the dev cloud")"
PORT="$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' <<<"$LISTENING")"
STATUS_PORT="$(sed -n 's/.*"statusPort":\([0-9]*\).*/\1/p' <<<"$LISTENING")"

say "racing $CARS cars for $LAPS laps ($SIM, seed $SEED, time scale $TIME_SCALE)"
"$SIMFEED" "$SIM" --cars "$CARS" --laps "$LAPS" --seed "$SEED" --time-scale "$TIME_SCALE" >"$WORK/sim.out" 2>"$WORK/sim.err" &
PIDS+=($!)
SIM_PID="$(first_line "$WORK/sim.out" "simfeed" | sed -n 's/.* pid=\([0-9]*\) .*/\1/p')"
[[ -n $SIM_PID ]] || die "simfeed did not say its pid"

say "streaming through stintra-agent for ${DURATION}s"
STINTRA_API_KEY="$KEY" "$AGENT" --profile dev --ingest "127.0.0.1:$PORT" --no-ingest-tls --pid "$SIM_PID" \
  --duration "$DURATION" --log-format json 2>"$WORK/agent.log" ||
  { tail -n 20 "$WORK/agent.log" >&2; die "stintra-agent failed"; }

SUMMARY="$(curl -fsS "http://127.0.0.1:$STATUS_PORT/status" | node -e '
  let s = ""; process.stdin.on("data", (d) => (s += d)).on("end", () => {
    const st = JSON.parse(s);
    console.log(`${Object.keys(st.sessions).length} session(s), ${st.laps.length} lap(s)`);
  });')"
kill -TERM "$CLOUD_PID"
wait "$CLOUD_PID" || die "the dev cloud did not stop cleanly"
say "stored $SUMMARY in $DATA"
