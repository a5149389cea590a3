#!/usr/bin/env bash
# Every black-box check by hand, one after the other, each saying what it
# measured; ctest runs the same checks one by one (blackbox.NAME).
#   bash tests/blackbox/run.sh [PROGRAM]     default build/default/kestrel
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export SOURCE_DIR=${SOURCE_DIR:-$(cd "$here/../.." && pwd)}
export KESTREL=$(realpath "${1:-$SOURCE_DIR/build/default/kestrel}")
failed=0
for check in "$here"/*_check.sh; do
    bash "$check"
    status=$?
    [ "$status" = 0 ] || [ "$status" = 77 ] || failed=$((failed + 1))
done
echo "black-box checks: $failed failed"
[ "$failed" = 0 ]
