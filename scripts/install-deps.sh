#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages of scripts/packages.txt that are missing. Usage: install-deps.sh [fuzz]
# Nothing is fetched from anywhere but the machine's configured Debian archive.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
want_fuzz=${1:-}

mapfile -t wanted < <(awk -v fuzz="$want_fuzz" '
  /^[[:space:]]*(#|$)/ { next }
  NF == 1 || (NF == 2 && $2 == fuzz) { print $1 }' "$here/packages.txt")

missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
install() {
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}
# A fresh machine may have no package lists yet: refresh them once and try again.
if ! install; then
  "${sudo_cmd[@]}" apt-get update
  install
fi
