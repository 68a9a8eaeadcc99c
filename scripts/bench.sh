#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# make bench: installs what is missing, builds a release tree in build-release/ (apart from the
# sanitizer tree of make test), runs every benchmark and prints one table; --json prints it as JSON.
# BENCH_RUNS sets the repetitions whose median each figure is (5 by default). On a shared machine,
# run it under nice and read the figures as medians of a noisy sample.
set -euo pipefail
cd "$(dirname "$0")/.."
format=table
[ "${1:-}" = "--json" ] && format=json
runs=${BENCH_RUNS:-5}
build=build-release

scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOV_SANITIZE=OFF -DOV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target soap_decode_bench trust_bench e2e_bench desktop_bench_app camsim \
  orbelin-vestrel-cli orbelin-vestrel >&2

results=$(mktemp -d "${TMPDIR:-/tmp}/ov-bench.XXXXXX")
trap 'rm -rf "$results"' EXIT
say() { echo "$@" >&2; }
gbench=(--benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true --benchmark_format=json)

say "SOAP decoding..."
"$build/bench/soap_decode_bench" "${gbench[@]}" >"$results/soap.json"
say "Certificate work..."
"$build/bench/trust_bench" "${gbench[@]}" --benchmark_filter='^(describe|fingerprint|verify_system/(later|openssl))' \
  >"$results/trust.json"
# The first verification of a process, once per process.
for i in $(seq "$runs"); do
  "$build/bench/trust_bench" --benchmark_filter=first_call --benchmark_format=json >"$results/trust_first_$i.json"
done
say "Inspection through the delaying relay..."
"$build/bench/e2e_bench" inspect --camsim "$build/tools/camsim/camsim" --cli "$build/src/cli/orbelin-vestrel-cli" \
  --delays 0,10,50 --certificates 2,20,64 --runs "$runs" --json-out "$results/inspect.json" >&2
if xvfb=$(command -v Xvfb); then
  say "Desktop start under Xvfb..."
  "$build/bench/e2e_bench" desktop --xvfb "$xvfb" --app "$build/src/app/orbelin-vestrel" \
    --inspecting-app "$build/bench/desktop_bench_app" --camsim "$build/tools/camsim/camsim" \
    --runs "$runs" --json-out "$results/desktop.json" >&2
else
  say "Xvfb is missing: no desktop figures."
fi

if [ "$format" = json ]; then
  python3 bench/report.py "$results" --json
else
  echo
  echo "Release build, $(nproc) cores; every figure is a median of $runs runs."
  python3 bench/report.py "$results"
fi
