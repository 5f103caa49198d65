#!/bin/sh
# Builds unless dist/ is newer than every source, the package files and the
# schemas it is generated from.
set -e
cd "$(dirname "$0")/.."
stamp=dist/.build-stamp
if [ -f "$stamp" ] && [ -z "$(find server.ts src test scripts package.json package-lock.json tsconfig.json ../../proto -newer "$stamp" -print | head -n 1)" ]; then
  exit 0
fi
npm run build --silent
