#!/usr/bin/env bash
# Compiles the sample pages of this folder against web/kestrel.d.ts under
# --strict, with the TypeScript compiler pinned in package-lock.json: the
# pages must compile, every line of must-not-compile.ts must not, and the
# host's real frame texts (tests/web/room-frames.txt) must be values of the
# raw frame type.
#   bash tests/typescript/check.sh [WORK_DIR]
# WORK_DIR (default: build/typescript) holds node_modules and the generated
# files. The compiler is installed there with npm ci only when the pinned
# version is not there yet, from npm's cache when it has it. Exits 77 (a skip
# for ctest) when npm is missing or the compiler cannot be installed, saying so.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="${1:-$here/../../build/typescript}"
work="$(mkdir -p "$work" && cd "$work" && pwd)"

if ! command -v npm >/dev/null 2>&1; then
    echo "typings check: skipped, npm is missing (Debian's nodejs and npm; .ci/install-deps.sh installs them)" >&2
    exit 77
fi

version_in() { node -p "require(process.argv[1]).version" "$1" 2>/dev/null || true; }
pinned="$(node -p "require(process.argv[1]).packages['node_modules/typescript'].version" "$here/package-lock.json")"
if [ "$(version_in "$work/node_modules/typescript/package.json")" != "$pinned" ]; then
    if [ "$work" != "$here" ]; then cp "$here/package.json" "$here/package-lock.json" "$work/"; fi
    if ! (cd "$work" && npm ci --no-audit --no-fund --prefer-offline --loglevel=error); then
        echo "typings check: skipped, TypeScript $pinned could not be installed (no registry and not in npm's cache)" >&2
        exit 77
    fi
fi

# The frame texts as one array of the raw frame type: a text's arrays are
# checked as tuples, its strings as the literals the typings allow, and a
# member the typings lack is an error.
generated="$work/generated"
mkdir -p "$generated"
{
    echo "// Made by tests/typescript/check.sh from tests/web/room-frames.txt."
    echo "export const hostFrames: OryxFrame[] = ["
    sed 's/$/,/' "$here/../web/room-frames.txt"
    echo "];"
} > "$generated/host-frames.ts"
printf '{"extends": "%s/tsconfig.json", "files": ["host-frames.ts"]}\n' "$here" > "$generated/tsconfig.json"

echo "typings check: tsc $pinned -p $here/tsconfig.json with $generated/host-frames.ts"
node "$work/node_modules/typescript/bin/tsc" -p "$generated/tsconfig.json"
echo "typings check: passed"
