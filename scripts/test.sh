#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# make test: install what is missing, build, run every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
cd build
# No tests at all, or a test program that was not built, fails the run like a failing test.
ctest --output-on-failure --no-tests=error -j "$(nproc)" --timeout 600
