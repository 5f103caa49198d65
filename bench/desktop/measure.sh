#!/usr/bin/env bash
# The desktop's own cost while its live page follows an emulated 128-car race: resident memory
# of the native process, CPU of the whole application (native + web view processes). See
# measure.mjs; its figures go to bench/results/desktop.json and latest.json, a picture of the window to the
# temporary folder.
#
# usage: bench/desktop/measure.sh [--bin DIR] [--cars N] [--runs N] [--windows N] [--seconds S]
#                                 [--minutes M] [--trace-seconds S] [--latest FILE]
#                                 [--warmup S] [--out FILE] [--screenshot FILE] [--time-scale X]
set -euo pipefail
# Node 20 offers its WebSocket client (the bridge's) behind a flag.
exec node --experimental-websocket "$(dirname "${BASH_SOURCE[0]}")/measure.mjs" "$@"
