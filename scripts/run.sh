#!/usr/bin/env bash
# Installs what is missing, builds Kavira and starts it.
#   ./scripts/run.sh               against a local exchange (kavira-lab) on 127.0.0.1
#   ./scripts/run.sh --panel HOST  against a real panel (so does an exported KAVIRA_PANEL_HOST)
# Other arguments go to Kavira. The local exchange stops when Kavira quits.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
panel="${KAVIRA_PANEL_HOST:-}"
args=()
while (($#)); do
  case "$1" in
    --panel) panel=${2:?"--panel needs a host, e.g. --panel panel.example.com"}; shift 2 ;;
    --panel=*) panel=${1#--panel=}; shift ;;
    *) args+=("$1"); shift ;;
  esac
done

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target kavira kavira-lab

if [ -n "$panel" ]; then
  export KAVIRA_PANEL_HOST="$panel"
  exec "$build/app/kavira" "${args[@]}"
fi

# The local exchange prints how to sign in, then the two settings Kavira needs.
out=$(mktemp -d "${TMPDIR:-/tmp}/kavira-run.XXXXXX")
"$build/lab/kavira-lab" > >(tee "$out/lab.out") 2>&1 &
lab=$!
stop_lab() {
  kill -TERM "$lab" 2>/dev/null || true
  wait "$lab" 2>/dev/null || true
  rm -rf "$out"
}
trap stop_lab EXIT
trap 'exit 130' INT TERM

for _ in $(seq 1 240); do
  grep -q '^KAVIRA_EXTRA_CA=' "$out/lab.out" 2>/dev/null && break
  if ! kill -0 "$lab" 2>/dev/null; then
    wait "$lab" && status=0 || status=$?
    echo "run.sh: the local exchange did not start (see the line above)" >&2
    exit "$((status ? status : 1))"
  fi
  sleep 0.5
done
if ! grep -q '^KAVIRA_EXTRA_CA=' "$out/lab.out"; then
  echo "run.sh: the local exchange did not get ready within two minutes" >&2
  exit 1
fi
export KAVIRA_PANEL_HOST=$(sed -n 's/^KAVIRA_PANEL_HOST=//p' "$out/lab.out" | head -n1)
export KAVIRA_EXTRA_CA=$(sed -n 's/^KAVIRA_EXTRA_CA=//p' "$out/lab.out" | head -n1)
# The exchange's parties take call audio on 127.0.0.1 only.
export KAVIRA_ICE=loopback
"$build/app/kavira" "${args[@]}"
