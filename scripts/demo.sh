#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# make demo: installs and builds like make test, runs the camera simulator with the demo camera on
# loopback and opens the desktop application for it. Without a display the command line's overview
# of the same camera is shown instead. The simulator stops when the application exits.
# OV_BUILD_DIR=<dir> uses an existing build directory instead of the shared build/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${OV_BUILD_DIR:-build}

scripts/install-deps.sh
scripts/build.sh camsim orbelin-vestrel orbelin-vestrel-cli

# The sanitizer build reports leaks of system libraries at exit; these are the tests' suppressions.
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"

work=$(mktemp -d "${TMPDIR:-/tmp}/ov-demo.XXXXXX")
camsim_pid=
stop_camera() {
  if [ -n "$camsim_pid" ] && kill -0 "$camsim_pid" 2>/dev/null; then
    kill "$camsim_pid" 2>/dev/null || true
    wait "$camsim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop_camera EXIT
trap 'exit 130' INT TERM

"$build/tools/camsim/camsim" --scenario tools/camsim/scenarios/demo.json --listen 127.0.0.1 --show-password \
  >"$work/camera.txt" 2>"$work/camsim.log" &
camsim_pid=$!
for _ in $(seq 100); do
  grep -q '^Press Ctrl-C' "$work/camera.txt" 2>/dev/null && break
  if ! kill -0 "$camsim_pid" 2>/dev/null; then
    echo "The camera simulator did not start:" >&2
    cat "$work/camsim.log" >&2
    exit 1
  fi
  sleep 0.1
done
device_url=$(sed -n 's/^Device URL: //p' "$work/camera.txt")
username=$(sed -n 's/^Username: //p' "$work/camera.txt")
password=$(sed -n 's/^Password: //p' "$work/camera.txt")
if [ -z "$device_url" ] || [ -z "$username" ] || [ -z "$password" ]; then
  echo "The camera simulator did not report its address in time." >&2
  exit 1
fi

cat <<TEXT

A simulated camera is running on loopback until the demo ends:
  Device URL:  $device_url
  Username:    $username
  Password:    $password
(The password is the simulator's built-in demo credential, printed because you type it into the
form; it opens nothing but this simulated camera.)

TEXT

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display is available (DISPLAY and WAYLAND_DISPLAY are empty), so the window cannot open."
  echo "Showing the same camera's overview from the command line instead:"
  echo
  ORBELIN_VESTREL_PASSWORD="$password" "$build/src/cli/orbelin-vestrel-cli" inspect \
    --device-url "$device_url" --username "$username"
  exit
fi

echo "Opening Orbelin Vestrel; type the values above and press \"Inspect TLS\". Close the window to stop."
"$build/src/app/orbelin-vestrel"
