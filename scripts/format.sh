#!/usr/bin/env bash
# Formats the C++ sources under version control (*.cpp, *.h) with
# clang-format and the house style in .clang-format.
#   bash scripts/format.sh           rewrite the files in place
#   bash scripts/format.sh --check   change nothing; list the files that
#                                    would change, with the number of lines,
#                                    and fail when there is any
#   bash scripts/format.sh [--check] FILE...   only these files
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = "--check" ]; then check=1; shift; fi
format=${CLANG_FORMAT:-clang-format}
command -v "$format" >/dev/null || { echo "format: $format not found (Debian package clang-format)" >&2; exit 2; }

if [ "$#" -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
fi

if [ "$check" = 0 ]; then
    printf '%s\0' "${files[@]}" | xargs -0 -n 25 -P "$(nproc)" "$format" -i --style=file
    exit 0
fi

# Each file's formatted text against the file: the lines that would change.
export format
count() { for f; do n=$("$format" --style=file "$f" | diff "$f" - | grep -c '^[<>]'); printf '%6d  %s\n' "$n" "$f"; done; }
export -f count
report=$(printf '%s\0' "${files[@]}" | xargs -0 -n 10 -P "$(nproc)" bash -c 'count "$@"' count | sort -k2)
changed=0 lines=0
while read -r n f; do
    changed=$((changed + 1)) lines=$((lines + n))
    printf '%6d  %s\n' "$n" "$f"
done < <(grep -v '^ *0  ' <<<"$report" || true)
if [ "$changed" != 0 ]; then
    echo "format: $changed of ${#files[@]} files are not in the house style ($lines lines would change);" \
        "bash scripts/format.sh rewrites them" >&2
    exit 1
fi
echo "format: ${#files[@]} files in the house style"
