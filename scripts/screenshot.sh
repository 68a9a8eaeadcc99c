#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# make screenshot: builds like make test, then drives the real window against the simulated demo
# camera (types the connection, presses "Inspect TLS") and saves the whole window to
# build/screenshots/overview.png; then forces a self-signed rotation on a camera with a self-signed
# identity and saves build/screenshots/self-signed.png; then creates a camera key and CSR on the CA
# enrollment tab of a factory-fresh camera and saves build/screenshots/enrollment.png; then inspects
# the demo camera's media signing and saves build/screenshots/media-signing.png; then creates a
# signing key and CSR on that tab and saves build/screenshots/media-signing-enrollment.png; then previews a
# Media Signing journal's cleanup on a camera with rotation leftovers and saves
# build/screenshots/cleanup.png. Runs offscreen, so no display is needed.
# OV_BUILD_DIR=<dir> uses an existing build directory instead of the shared build/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${OV_BUILD_DIR:-build}

scripts/install-deps.sh
scripts/build.sh app_screenshot

mkdir -p "$build/screenshots"
export QT_QPA_PLATFORM=offscreen LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
"$build/tests/app/app_screenshot" --scenario tools/camsim/scenarios/demo.json \
  --output "$build/screenshots/overview.png"
"$build/tests/app/app_screenshot" --scenario tools/camsim/scenarios/self-signed-https.json \
  --output "$build/screenshots/self-signed.png" --rotate
"$build/tests/app/app_screenshot" --scenario tools/camsim/scenarios/factory-fresh.json \
  --output "$build/screenshots/enrollment.png" --enroll
"$build/tests/app/app_screenshot" --scenario tools/camsim/scenarios/demo.json \
  --output "$build/screenshots/media-signing.png" --media-signing
"$build/tests/app/app_screenshot" --scenario tools/camsim/scenarios/demo.json \
  --output "$build/screenshots/media-signing-enrollment.png" --media-signing-enrollment
"$build/tests/app/app_screenshot" --scenario tools/camsim/scenarios/leftovers.json \
  --output "$build/screenshots/cleanup.png" --cleanup
