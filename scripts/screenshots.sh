#!/usr/bin/env bash
# Walks the real main window at its smallest size through every screen under
# Xvfb against the local exchange and writes one PNG per screen and sheet,
# three times: OUTPUT_DIR itself (100 %), OUTPUT_DIR/200 (200 %) and
# OUTPUT_DIR/dark (a dark desktop palette):
#   ./scripts/screenshots.sh [OUTPUT_DIR]   (default: build/screenshots)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${KAVIRA_BUILD_DIR:-$root/build}"
shots=$(realpath -m "${1:-$build/screenshots}")

command -v xvfb-run >/dev/null || { echo "screenshots.sh: xvfb-run is missing (scripts/install-deps.sh)" >&2; exit 1; }
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target kavira-screenshots kavira-lab

# A folder of its own for everything the run stores: defaults, the exchange's run folder.
work=$(mktemp -d "${TMPDIR:-/tmp}/kavira-shots.XXXXXX")
lab_pid=""
cleanup() {
  if [ -n "$lab_pid" ]; then
    kill -TERM "$lab_pid" 2>/dev/null || true
    wait "$lab_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export XDG_CONFIG_HOME="$work/config"
export XDG_DATA_HOME="$work/data"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# No secret service in the virtual display: the panel cookies stay in memory.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"

"$build/lab/kavira-lab" >"$work/lab.out" 2>&1 &
lab_pid=$!
for _ in $(seq 1 240); do
  grep -q '^KAVIRA_EXTRA_CA=' "$work/lab.out" 2>/dev/null && break
  kill -0 "$lab_pid" 2>/dev/null || { cat "$work/lab.out" >&2; echo "screenshots.sh: the local exchange did not start" >&2; exit 1; }
  sleep 0.5
done
grep -q '^KAVIRA_EXTRA_CA=' "$work/lab.out" || { echo "screenshots.sh: the local exchange did not get ready" >&2; exit 1; }
export KAVIRA_PANEL_HOST=$(sed -n 's/^KAVIRA_PANEL_HOST=//p' "$work/lab.out" | head -n1)
export KAVIRA_EXTRA_CA=$(sed -n 's/^KAVIRA_EXTRA_CA=//p' "$work/lab.out" | head -n1)
export KAVIRA_ICE=loopback
export KAVIRA_AUDIO=${KAVIRA_AUDIO:-test}
export QT_QPA_PLATFORM=xcb

walk() { # FOLDER [VAR=VALUE ...]
  local folder=$1; shift
  mkdir -p "$folder"
  # Each walk signs in afresh; the history file of the last one goes.
  rm -rf "$XDG_DATA_HOME"
  env "$@" xvfb-run -a -s "-screen 0 1600x1400x24" "$build/tests/app/kavira-screenshots" "$folder" "$build/lab/kavira-lab"
}
walk "$shots"
walk "$shots/200" QT_SCALE_FACTOR=2
walk "$shots/dark" KAVIRA_SHOTS_DARK=1
echo "screenshots.sh: written to $shots, $shots/200 and $shots/dark"
