#!/usr/bin/env bash
# quindle-desk.exe under wine64 as a user drives it, from a portable copy (bin\ and lib\),
# against the stand-in platform on loopback, on a private X display under a window
# manager, with keys typed by xdotool: sign in, create a task, talk to the built-in model,
# switch agent mode on, refuse a destructive command in the consent dialog with Escape,
# go between tasks with the window's keys, close the window. A screenshot of each step is kept in SHOTS. DPI (default 96) is the
# screen density the wine prefix gives its programs, as Windows' display scaling does.
#   desk_smoke.sh WINE64 QUINDLE_DESK_EXE TCLTK_LIB_DIR DEVPLATFORM SHOTS [DPI]
set -euo pipefail
WINE="$1" DESK="$2" LIBDIR="$3" DEVPLATFORM="$4" SHOTS="$5" DPI="${6:-96}"

# shellcheck source=../support/platform.sh
source "$(dirname "$0")/../support/platform.sh"

for tool in Xvfb openbox xdotool import; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/build-windows installs it)"
done

XVFB_PID="" WM_PID="" DESK_PID="" CLOSING=""
stop_all() {
  local pid
  for pid in "$DESK_PID" "$WM_PID" "$XVFB_PID"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
  cleanup
}
trap stop_all EXIT

# gone PID: the process has ended (a child that has ended stays a zombie until waited for).
gone() { ! kill -0 "$1" 2>/dev/null || ps -o stat= -p "$1" | grep -q Z; }

# What shows why a step failed: the task store and the program's own output.
report() {
  [ ! -f "${STORE:-}" ] || { echo "--- sessions.json:"; cat "$STORE"; echo; }
  [ ! -s "$WORK/desk.out" ] || { echo "--- the program's output:"; tail -n 60 "$WORK/desk.out"; }
}

# wait_for SECONDS WHAT COMMAND...: polls COMMAND every 0.2 s until it succeeds.
wait_for() {
  local limit="$1" what="$2"; shift 2
  local tries=$((limit * 5))
  while ((tries-- > 0)); do
    "$@" >/dev/null 2>&1 && return 0
    if [ -n "$DESK_PID" ] && [ -z "$CLOSING" ] && gone "$DESK_PID"; then
      shot "failed-program-gone"
      report
      fail "quindle-desk.exe ended while waiting for $what"
    fi
    sleep 0.2
  done
  shot "failed"
  report
  fail "no $what within $limit s"
}

mkdir -p "$SHOTS"
rm -f "$SHOTS"/*.png
STEP=0
# shot NAME: the whole screen as SHOTS/<step>-NAME.png.
shot() {
  STEP=$((STEP + 1))
  import -window root "$SHOTS/$(printf '%02d' "$STEP")-$1.png" 2>/dev/null || echo "(no screenshot for $1)"
}

start_platform "$DEVPLATFORM"

# The portable layout: the program in bin\ keeps its files beside it, Tcl/Tk's scripts in lib\.
APP="$WORK/Quindle"
BASE="$APP/bin"
mkdir -p "$BASE/victim"
cp "$DESK" "$BASE/quindle-desk.exe"
cp -r "$LIBDIR" "$APP/lib"
echo "keep me" >"$BASE/victim/keep.txt"
STORE="$BASE/sessions.json"
# The Chinese interface, as a user in China has it, whatever the prefix's locale.
printf '{"language": "zh"}' >"$BASE/config.json"

# A display of its own, numbered by the server, under a window manager for focus and frames.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$WORK/display" 2>"$WORK/xvfb.log" &
XVFB_PID=$!
wait_for 20 "X display" test -s "$WORK/display"
export DISPLAY=":$(head -n1 "$WORK/display")"
openbox --sm-disable >"$WORK/openbox.log" 2>&1 &
WM_PID=$!
wait_for 20 "window manager" xprop -root _NET_SUPPORTING_WM_CHECK

# Set every time: the prefix keeps what the last run set.
for key in 'HKCU\Control Panel\Desktop' 'HKCU\Software\Wine\Fonts'; do
  "$WINE" reg add "$key" /v LogPixels /t REG_DWORD /d "$DPI" /f >/dev/null 2>&1 || fail "cannot set $DPI dpi"
done
# Started right after reg, the program's Tcl panicked at start in about half the runs
# (while reg's wine server was on its way out): it starts once that server is gone.
"$(dirname "$WINE")/wineserver" -w

QUINDLE_AUTH_BASE="$URL" "$WINE" "$BASE/quindle-desk.exe" >"$WORK/desk.out" 2>&1 &
DESK_PID=$!

# shown TITLE: the ids of the shown windows with exactly that title (compared here, since
# xdotool's own name search misses titles outside Latin-1).
shown() {
  local id
  for id in $(xdotool search --onlyvisible --name . 2>/dev/null); do
    [ "$(xdotool getwindowname "$id" 2>/dev/null)" = "$1" ] && echo "$id"
  done
  return 0
}
# window TITLE: one of them; windows TITLE N: at least N of them.
window() { shown "$1" | tail -n1 | grep .; }
windows() { [ "$(shown "$1" | wc -l)" -ge "$2" ]; }
not() { ! "$@"; }
in_store() { grep -qF -- "$1" "$STORE"; }
press() { xdotool key --delay 80 "$@"; }
write() { xdotool type --delay 40 -- "$1"; }
activate() { xdotool windowactivate --sync "$1" >/dev/null 2>&1 || xdotool windowfocus --sync "$1"; }

# The first start, as a new user sees it: the sign-in form in Chinese, typing in its first field.
wait_for 120 "main window" window Quindle
MAIN="$(window Quindle)"
activate "$MAIN"
sleep 1  # the first frame of a wine window is drawn after it maps
shot signin
# The window fits the screen, however large the density makes it.
eval "$(xdotool getwindowgeometry --shell "$MAIN")"
((X >= 0 && Y >= 0 && X + WIDTH <= 1600 && Y + HEIGHT <= 1000)) ||
  fail "the window (${WIDTH}x${HEIGHT} at $X,$Y) does not fit the 1600x1000 screen at $DPI dpi"
echo "main window ${WIDTH}x${HEIGHT} at $X,$Y ($DPI dpi)"
write demo
press Tab
write demo
shot signin-typed
press Return
wait_for 60 "signed-in session in config.json" grep -qF '"user": "demo"' "$BASE/config.json"
sleep 0.5
shot signed-in

# The message box has the focus after signing in; Ctrl+Return sends, and the first
# message makes the task, named after it.
write hello
press ctrl+Return
wait_for 60 "built-in reply in the store" in_store "Quindle 内置助手"
in_store '"name": "hello"' || fail "the first message did not name its task"
sleep 0.5
shot reply

# F2 renames the task from the message box; the focus comes back there.
press F2
wait_for 30 "task name dialog" windows Quindle 2
sleep 0.5
write "wine smoke"
shot task-name
press Return
wait_for 30 "renamed task in the store" in_store '"name": "wine smoke"'

# Shift+Tab from the message box passes the attach button and the documents switch to
# reach the agent mode box.
press shift+Tab shift+Tab shift+Tab space
wait_for 30 "agent mode in the store" in_store '"agent_mode": true'
press Tab Tab Tab
write "run rd /s /q victim"
shot agent-request
press ctrl+Return
CONFIRM="请确认"
wait_for 60 "consent dialog" window "$CONFIRM"
sleep 0.5
shot consent
activate "$(window "$CONFIRM")"
press Escape
wait_for 30 "consent dialog to close" not window "$CONFIRM"
wait_for 60 "the turn's end in the store" in_store '未运行：你拒绝了 `rd /s /q victim`'
sleep 0.5
shot refused
[ -f "$BASE/victim/keep.txt" ] || fail "the refused command deleted victim\\keep.txt"

# Ctrl+N makes a second task at once; Ctrl+Tab goes back to the first.
press ctrl+n
wait_for 30 "second task in the store" in_store '"id": "t2"'
press ctrl+Tab
wait_for 30 "the first task current again" in_store '"current_id": "t1"'
shot tasks

# Closing the window ends the program.
activate "$MAIN"
CLOSING=1
press alt+F4
wait_for 30 "program to end" gone "$DESK_PID"
wait "$DESK_PID" || true
DESK_PID=""

expect_crlf "$STORE"
for fragment in '"name": "wine smoke"' '"content": "hello"' 'Quindle 内置助手' '"content": "run rd /s /q victim"' \
  "未运行：你拒绝了" '"ending": "declined"'; do
  in_store "$fragment" || fail "sessions.json lacks $fragment"
done
echo "desk smoke test passed (screenshots in $SHOTS)"
