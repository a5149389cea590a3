#!/usr/bin/env bash
# The whole test suite: checks the layers' includes (scripts/check-layers.sh)
# and that what the docs name is in the tree (scripts/check-docs.sh),
# installs what it needs (when it can), builds, and runs every test: unit,
# integration (real WebKit under Xvfb), render (real OpenGL on Mesa) and
# typings (sample pages through the pinned TypeScript compiler,
# tests/typescript); then the unit and render tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the unit tests under
# ThreadSanitizer; then each fuzzer for a bounded time.
#   bash scripts/test.sh            everything
#   bash scripts/test.sh --quick    the normal build's tests only
#   FUZZ_SECONDS=30                 time for each fuzzer (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = "--quick" ] && quick=1

printf '\n== %s\n' "layers"
bash scripts/check-layers.sh
# The variables and paths the docs name; the options need the built program
# (the ctest DocsMatchProgram).
printf '\n== %s\n' "docs"
bash scripts/check-docs.sh

if [ "$(id -u)" = 0 ]; then
    bash .ci/install-deps.sh
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    sudo bash .ci/install-deps.sh
else
    echo "note: not root; assuming the packages of .ci/install-deps.sh are installed" >&2
fi

jobs=$(nproc)
# Every build made here treats compiler warnings as errors (KESTREL_WERROR);
# a build by hand does not.
step() { printf '\n== %s\n' "$*"; }
# Every ctest run's output is kept here, to add up at the end.
results=$(mktemp)
trap 'rm -f "$results"' EXIT
run_ctest() { "$@" 2>&1 | tee -a "$results"; }
summary() {
    awk '/tests passed, [0-9]+ tests failed out of/ { failed += $4; total += $NF }
         END { printf "\n%d passed, %d failed\n", total - failed, failed }' "$results"
}

step "build (default preset)"
cmake --preset default -DKESTREL_WERROR=ON
cmake --build --preset default -j "$jobs"

step "static checks (the house style, .clang-format; clang-tidy, .clang-tidy)"
bash scripts/format.sh --check
bash scripts/tidy.sh -j "$jobs"

step "tests: unit, integration, render, typings"
run_ctest ctest --preset default -j "$jobs"

if [ "$quick" = 1 ]; then summary; exit 0; fi

step "unit and render tests (and the hand-model reader) under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan -DKESTREL_WERROR=ON
cmake --build --preset asan -j "$jobs" --target kestrel_sanitized_tests kestrel_sanitized_render_tests float_exhaustive
run_ctest ctest --preset asan -j "$jobs"

step "unit tests under ThreadSanitizer (those with threads of their own; see the tsan test preset)"
cmake --preset tsan -DKESTREL_WERROR=ON
cmake --build --preset tsan -j "$jobs" --target kestrel_sanitized_tests float_exhaustive
# Address-space layout randomisation at high entropy breaks TSan's runtime on
# some kernels; run without it where setarch allows.
if setarch "$(uname -m)" -R true 2>/dev/null; then
    run_ctest setarch "$(uname -m)" -R ctest --preset tsan -j "$jobs"
else
    run_ctest ctest --preset tsan -j "$jobs"
fi

if [ -f fuzz/run.sh ]; then
    step "fuzzers, ${FUZZ_SECONDS:-30} s each"
    KESTREL_WERROR=ON bash fuzz/run.sh "${FUZZ_SECONDS:-30}"
fi

summary
