#!/usr/bin/env bash
# How long quindle-desk takes from its start until its window is mapped, against a
# bare Tk window (wish) started the same way in the same run: the floor any Tk
# program pays. Runs on a private Xvfb display without a window manager, so a
# window is mapped as soon as the program asks; each program gets a fresh copy of
# its folder, as a first start does. Besides the wall-clock time, the processor
# time the program's threads had used by then (its children not counted), which a
# busy machine inflates far less.
#   bench/desk_startup.sh QUINDLE_DESK [runs]    (median and best, in ms)
set -euo pipefail
DESK="$(realpath "$1")" RUNS="${2:-15}"
for tool in Xvfb xev wish stdbuf; do
  command -v "$tool" >/dev/null || { echo "desk_startup: $tool is missing" >&2; exit 1; }
done

WORK="$(mktemp -d)"
XVFB_PID=""
cleanup() {
  [ -z "$XVFB_PID" ] || kill "$XVFB_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$WORK/display" 2>/dev/null &
XVFB_PID=$!
for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$WORK/display")"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# cpu_ms PID: processor time of the process's threads so far, in ms.
cpu_ms() {
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ns += $1} END {printf "%d", ns / 1000000}'
}

# map_ms COMMAND...: "WALL CPU": milliseconds from starting COMMAND until a window of its
# is mapped on the root window, and the processor time it used meanwhile; the program
# is ended then.
map_ms() {
  local events="$WORK/events" start pid line
  : >"$events"
  stdbuf -oL xev -root -event substructure >"$events" 2>/dev/null &
  local xev_pid=$!
  sleep 0.3  # xev listens before the program starts
  start=$(now_ms)
  "$@" >/dev/null 2>&1 &
  pid=$!
  while ! grep -q "^MapNotify" "$events"; do
    kill -0 "$pid" 2>/dev/null || { echo "desk_startup: $1 ended without a window" >&2; exit 1; }
    sleep 0.002
  done
  echo "$(($(now_ms) - start)) $(cpu_ms "$pid")"
  kill "$pid" "$xev_pid" 2>/dev/null || true
  wait "$pid" "$xev_pid" 2>/dev/null || true
}

# summary NAME FIGURES...: the median and the best of the figures.
summary() {
  local name="$1"; shift
  local sorted
  sorted="$(printf '%s\n' "$@" | sort -n)"
  printf '%-28s median %4d ms   best %4d ms   (%d runs)\n' "$name" \
    "$(sed -n "$((($# + 1) / 2))p" <<<"$sorted")" "$(head -n1 <<<"$sorted")" "$#"
}

echo 'wm title . Quindle' >"$WORK/bare.tcl"
wish_wall=() wish_cpu=() desk_wall=() desk_cpu=()
for _ in $(seq "$RUNS"); do
  # Alternated, so both see the same machine load.
  read -r wall cpu < <(map_ms wish "$WORK/bare.tcl")
  wish_wall+=("$wall") wish_cpu+=("$cpu")
  rm -rf "$WORK/app" && mkdir "$WORK/app" && cp "$DESK" "$WORK/app/quindle-desk"
  read -r wall cpu < <(map_ms "$WORK/app/quindle-desk")
  desk_wall+=("$wall") desk_cpu+=("$cpu")
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
summary "bare Tk window (wish)" "${wish_wall[@]}"
summary "  processor time" "${wish_cpu[@]}"
summary "quindle-desk window" "${desk_wall[@]}"
summary "  processor time" "${desk_cpu[@]}"
