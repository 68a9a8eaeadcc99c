#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Configures and builds the sanitizer build in build/ (shared by make test, make demo and make
# screenshot). With OV_BUILD_DIR=<dir> it builds only the given targets in that existing folder.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -gt 0 ] && [ -n "${OV_BUILD_DIR:-}" ] && [ "$OV_BUILD_DIR" != build ]; then
  cmake --build "$OV_BUILD_DIR" --target "$@"
  exit
fi
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
cmake -S . -B build -G Ninja -DOV_SANITIZE=ON -DOV_WERROR="$werror" >/dev/null
cmake --build build
