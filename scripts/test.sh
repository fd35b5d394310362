#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Window tests need an X
# display: without one the whole run goes under a virtual X server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
jobs=$(nproc 2>/dev/null || echo 2)
cd build
if [ -n "${DISPLAY:-}" ]; then
  ctest --output-on-failure -j"$jobs"
else
  xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" ctest --output-on-failure -j"$jobs"
fi
