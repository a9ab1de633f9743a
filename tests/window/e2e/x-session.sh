#!/bin/sh
# Runs a command inside a private desktop: its own Xvfb display, a session bus and openbox.
# Used as the window tests' launcher, so every test process gets a display of its own.
set -eu
dir=$(mktemp -d "${TMPDIR:-/tmp}/tavlo-x.XXXXXX")
xvfb=
trap 'kill "$xvfb" 2>/dev/null || true; rm -rf "$dir"' EXIT
trap 'exit 143' INT TERM
# -displayfd picks a free display number without the races of xvfb-run -a. Xvfb's output goes to
# its log, so it never holds the test runner's pipe open.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
xvfb=$!
i=0
while [ ! -s "$dir/display" ]; do
  i=$((i + 1))
  if [ "$i" -gt 100 ]; then echo "x-session: Xvfb did not start" >&2; cat "$dir/xvfb.log" >&2; exit 1; fi
  sleep 0.05
done
DISPLAY=":$(cat "$dir/display")"
export DISPLAY
unset WAYLAND_DISPLAY
# Accessibility bus lookups are not needed by the tests and slow every start.
export NO_AT_BRIDGE=1
# Window states (fullscreen, minimized) need the window manager: wait until it has claimed the
# screen before the command starts.
status=0
dbus-run-session -- sh -c '
  openbox --sm-disable >/dev/null 2>&1 &
  i=0
  while ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
    i=$((i + 1)); [ "$i" -gt 100 ] && break; sleep 0.05
  done
  "$@"' x-session "$@" || status=$?
exit "$status"
