#!/usr/bin/env bash
# Stands in for the update program in development runs (./dev app): the application hands it a
# downloaded and verified package exactly as it would the real one. It notes what it was asked to
# do, beside itself in update-program.log, and applies nothing.
set -euo pipefail
line="$(date -u +%FT%TZ) asked to: $*"
echo "$line" >>"$(dirname "$0")/update-program.log"
echo "development update program: $line" >&2
