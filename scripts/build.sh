#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Configures and builds the sanitizer build in build/ (shared by make test and make demo).
set -euo pipefail
cd "$(dirname "$0")/.."
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
cmake -S . -B build -G Ninja -DOV_SANITIZE=ON -DOV_WERROR="$werror" >/dev/null
cmake --build build
