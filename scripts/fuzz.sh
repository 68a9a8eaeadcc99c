#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# make fuzz: builds the libFuzzer targets with clang-19 and runs each for FUZZ_SECONDS (default 60).
# New inputs land in build-fuzz/new-inputs/<target>; FUZZ_MERGE=1 merges them into the saved corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh fuzz
seconds=${FUZZ_SECONDS:-60}
CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DOV_FUZZ=ON -DOV_BUILD_GUI=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz
status=0
while IFS='|' read -r target corpus; do
  [ -n "$target" ] || continue
  new="build-fuzz/new-inputs/$target"
  mkdir -p "$new"
  echo "== $target for ${seconds}s"
  if ! "build-fuzz/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="build-fuzz/$target-" "$new" "$corpus"; then
    status=1
  fi
  if [ "${FUZZ_MERGE:-0}" = "1" ]; then
    "build-fuzz/fuzz/$target" -merge=1 "$corpus" "$new"
  fi
done < build-fuzz/fuzz-targets.txt
exit $status
