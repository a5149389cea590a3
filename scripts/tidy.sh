#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the sources of the
# system, the seam, the backends and the program (app/, render/, platform/,
# program/) as the default build compiles them (build/default, which must
# be configured and built: some headers are generated). Fails on any finding.
#   bash scripts/tidy.sh                every file
#   bash scripts/tidy.sh -j 4           with 4 jobs (default: every core)
#   bash scripts/tidy.sh FILE...        only these files
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
if [ "${1:-}" = "-j" ]; then jobs=$2; shift 2; fi
build=${TIDY_BUILD_DIR:-build/default}
tidy=${CLANG_TIDY:-clang-tidy}
command -v "$tidy" >/dev/null || { echo "tidy: $tidy not found (Debian package clang-tidy)" >&2; exit 2; }
[ -f "$build/compile_commands.json" ] ||
    { echo "tidy: no $build/compile_commands.json; configure and build first (cmake --preset default)" >&2; exit 2; }

if [ "$#" -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(python3 - "$build/compile_commands.json" "$PWD" <<'PYTHON'
import json, os, sys
root = sys.argv[2]
seen = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
    if path.split("/")[0] in ("app", "render", "platform", "program") and path not in seen:
        seen.add(path)
        print(path)
PYTHON
    )
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\0' "${files[@]}" | xargs -0 -n 2 -P "$jobs" "$tidy" -p "$build" --quiet >"$log" 2>/dev/null || status=$?
findings=$(grep -E '^[^ ].*: (warning|error): ' "$log" | sort -u || true)
if [ "$status" != 0 ] || [ -n "$findings" ]; then
    # A header's finding shows once for every file that includes it.
    [ -n "$findings" ] && printf '%s\n' "$findings" | sed "s|^$PWD/||" >&2
    [ -z "$findings" ] && cat "$log" >&2
    echo "tidy: $(printf '%s' "$findings" | grep -c . || true) finding(s) in ${#files[@]} files" >&2
    exit 1
fi
echo "tidy: ${#files[@]} files clean"
