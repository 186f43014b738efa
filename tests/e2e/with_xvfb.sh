#!/usr/bin/env bash
# Runs a command on a private Xvfb display: with_xvfb.sh COMMAND [ARGS...]
# Xvfb picks its own free display number (-displayfd), so any number of these can start at
# once under ctest -j (xvfb-run -a can hand two callers the same number).
set -euo pipefail
fifo=$(mktemp -u)
mkfifo "$fifo"
# -noreset: a server that resets when its last client leaves refuses a client that connects
# during the reset.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$fifo" 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -f "$fifo"' EXIT
read -r -t 60 display <"$fifo" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"
status=0
# A session bus of the command's own, ended with it (GLib would otherwise autolaunch one for the
# display that outlives the test).
dbus-run-session -- "$@" || status=$?
exit $status
