# SPDX-License-Identifier: Apache-2.0
.PHONY: demo test screenshot fuzz format bench

# Install what is missing, build, run every test.
test:
	scripts/test.sh

# Build like make test, then open the desktop against a simulated camera on loopback.
demo:
	scripts/demo.sh

# libFuzzer runs (not part of make test); FUZZ_SECONDS per target.
fuzz:
	scripts/fuzz.sh

# Drive the window against the simulated camera and save build/screenshots/overview.png.
screenshot:
	scripts/screenshot.sh

# Release build in build-release/, every benchmark, one table of figures against their floors
# (not part of make test, which runs one smoke pass of each). BENCH_ARGS=--json for machines.
bench:
	scripts/bench.sh $(BENCH_ARGS)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i
