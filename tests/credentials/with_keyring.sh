#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs a program against a real Secret Service: a private D-Bus session with gnome-keyring's secrets
# component and a freshly made, unlocked keyring in throwaway XDG folders. Works headless and as root.
set -eu
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with_keyring.sh: $tool is missing (packages dbus and gnome-keyring)" >&2
    exit 1
  fi
done
tmp=$(mktemp -d "${TMPDIR:-/tmp}/ov-keyring.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/runtime"
# Nothing of a desktop session may leak in: no display to prompt on, no other bus or keyring.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
# The keyring lives only as long as this run; its unlock password is random and never shown.
OV_KEYRING_UNLOCK=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export OV_KEYRING_UNLOCK
status=0
dbus-run-session -- sh -c '
  eval "$(printf %s "$OV_KEYRING_UNLOCK" | gnome-keyring-daemon --unlock --components=secrets)"
  unset OV_KEYRING_UNLOCK
  exec "$@"' with_keyring "$@" || status=$?
exit "$status"
