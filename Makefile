# SPDX-License-Identifier: Apache-2.0
.PHONY: test fuzz format

# Install what is missing, build, run every test.
test:
	scripts/test.sh

# libFuzzer runs (not part of make test); FUZZ_SECONDS per target.
fuzz:
	scripts/fuzz.sh

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i
