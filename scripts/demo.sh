#!/usr/bin/env bash
# Installs what is missing, builds, synthesises the demo data set below data/
# when it is not there, and runs lumevo on it. With a display the window stays
# open until Escape; without one lumevo draws under a virtual X server and
# saves its own picture of the window beside the data set.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
export LUMEVO_DATA_ROOT="${LUMEVO_DATA_ROOT:-data/}"
root="${LUMEVO_DATA_ROOT%/}"
if [ ! -e "$root/2017-12-04/dome/dome.0.png" ]; then
  build/synth/lumevo-synth "$LUMEVO_DATA_ROOT"
fi
if [ -n "${DISPLAY:-}" ]; then
  exec build/apps/lumevo/lumevo dome
fi
exec xvfb-run -a -s "-screen 0 1280x1024x24" build/apps/lumevo/lumevo \
  --screenshot "$root/2017-12-04/dome/dome.screenshot.png" dome </dev/null
