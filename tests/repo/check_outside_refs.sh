#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Fails when a build or test file refers to something outside the repository: a clone must build and
# test with nothing beside it. Usage: check_outside_refs.sh [SOURCE_DIR]
set -eu
root=$(cd "${1:-$(dirname "$0")/../..}" && pwd -P)
parent=$(dirname "$root")
self=tests/repo/check_outside_refs.sh
cd "$root"

# Tracked and new files alike; a tree without git is walked instead.
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    files=$(git ls-files --cached --others --exclude-standard)
else
    files=$(find . -path ./.git -prune -o -path ./build -prune -o -type f -print | sed 's|^\./||')
fi

files=$(printf '%s\n' "$files" | grep -E '(^|/)CMakeLists\.txt$|\.cmake$|^scripts/|^\.ci/|^Makefile$|^tests/|^tools/' |
    grep -vE '\.md$' | grep -vxF "$self" || true)

set -- -e '../shared' -e '/work/'
# Paths beside the clone. A parent that is the root or a shared scratch folder would match every
# temporary file a test makes; the fixed patterns cover those cases.
case "$parent" in
    / | /tmp | /var/tmp | /dev/shm | /run) ;;
    *) set -- "$@" -e "$parent/" ;;
esac

hits=$(printf '%s\n' "$files" | while IFS= read -r f; do
    [ -f "$f" ] && grep -InHF "$@" -- "$f" || true
done)
if [ -n "$hits" ]; then
    printf 'outside the repository:\n%s\n' "$hits" >&2
    exit 1
fi
echo "no build or test file refers outside the repository"
