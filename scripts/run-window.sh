#!/usr/bin/env bash
# Runs a program that opens the window "Window", captures the screen once the
# window is up, then presses Escape in it and returns the program's exit
# status.
#
#   scripts/run-window.sh SCREENSHOT.png COMMAND [ARGUMENT...]
#
# Without a DISPLAY the whole run happens under its own Xvfb (xvfb-run).
# The program's standard input is /dev/null, so a set-up failure that waits
# for a key ends at once instead of hanging.
#
# Environment:
#   RUN_WINDOW_TIMEOUT  seconds to wait for the window to appear (600); the
#                       program computes its results before it opens it
#   RUN_WINDOW_SETTLE   seconds between the window appearing and the capture,
#                       so that frames have been drawn (2)
#
# Exit status: the program's; 124 when the window did not appear in time;
# 1 when the capture failed or the window never appeared although the
# program succeeded; 2 on bad usage or missing tools.
set -u

usage() {
  echo "usage: $0 SCREENSHOT.png COMMAND [ARGUMENT...]" >&2
  exit 2
}
[ $# -ge 2 ] || usage
screenshot=$1
shift

if [ -z "${DISPLAY:-}" ]; then
  if ! command -v xvfb-run >/dev/null 2>&1; then
    echo "run-window: no DISPLAY and no xvfb-run to make one." >&2
    exit 2
  fi
  # Xvfb would otherwise reset whenever its last client leaves, and the
  # program could connect in the middle of a reset while this script polls.
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$0" "$screenshot" "$@"
fi

for tool in xdotool import; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run-window: $tool is needed (packages xdotool, imagemagick)." >&2
    exit 2
  fi
done

timeout_seconds=${RUN_WINDOW_TIMEOUT:-600}
settle_seconds=${RUN_WINDOW_SETTLE:-2}

"$@" </dev/null &
pid=$!

deadline=$((SECONDS + timeout_seconds))
window_id=""
while [ -z "$window_id" ]; do
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    status=$?
    echo "run-window: the program ended before its window appeared (status $status)." >&2
    # No screenshot was taken, so even a clean exit is not a successful run.
    [ "$status" -eq 0 ] && exit 1
    exit "$status"
  fi
  if [ "$SECONDS" -ge "$deadline" ]; then
    echo "run-window: no window \"Window\" after ${timeout_seconds} s; stopping the program." >&2
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    exit 124
  fi
  # By process as well as by title, so that another program's window of the
  # same name (a test running beside this one) is never taken for it.
  window_id=$(xdotool search --onlyvisible --pid "$pid" --name '^Window$' 2>/dev/null | head -n 1)
  [ -n "$window_id" ] || sleep 0.5
done

sleep "$settle_seconds"
captured=0
if import -window root "$screenshot"; then
  captured=1
  # Keep just the window's part of the screen.
  geometry=$(xdotool getwindowgeometry --shell "$window_id" 2>/dev/null)
  X=""; Y=""; WIDTH=""; HEIGHT=""
  eval "$(printf '%s\n' "$geometry" | grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9]+$')"
  if [ -n "$WIDTH" ] && [ -n "$HEIGHT" ]; then
    convert "$screenshot" -crop "${WIDTH}x${HEIGHT}+${X:-0}+${Y:-0}" +repage "$screenshot" 2>/dev/null
  fi
  echo "run-window: screenshot written to $screenshot" >&2
else
  echo "run-window: the screen could not be captured into $screenshot." >&2
fi

# Escape through the keyboard (XTEST) to the focused window; if the program
# has not gone after a while, the key is sent to the window directly.
xdotool windowfocus --sync "$window_id" 2>/dev/null
xdotool key Escape 2>/dev/null
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  kill -0 "$pid" 2>/dev/null || break
  if [ "$attempt" -eq 5 ]; then
    xdotool key --window "$window_id" Escape 2>/dev/null
  fi
  sleep 1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "run-window: the program did not end on Escape; stopping it." >&2
  kill "$pid" 2>/dev/null
fi

wait "$pid"
status=$?
if [ "$status" -eq 0 ] && [ "$captured" -eq 0 ]; then
  exit 1
fi
exit "$status"
