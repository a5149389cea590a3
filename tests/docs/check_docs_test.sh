#!/usr/bin/env bash
# scripts/check-docs.sh on a small tree whose docs match it: the tree passes,
# and the same tree with each kind of drift planted fails, naming each thing
# the docs name and the tree lacks.
set -euo pipefail
checker="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-docs.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The tree: a program whose --help lists two options, the variables it
# reads, and the docs naming them.
base=$work/base
mkdir -p "$base/program" "$base/platform/posix" "$base/docs" "$base/fuzz"
cat >"$base/program/Paths.cpp" <<'EOF'
const char* root() { return std::getenv("KESTREL_WEB_ROOT"); }
EOF
cat >"$base/platform/posix/Files.cpp" <<'EOF'
// Read in a loop: the names are a list.
for (const char* name : {"XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) std::getenv(name);
EOF
printf 'option(KESTREL_WERROR "warnings as errors" OFF)\n' >"$base/CMakeLists.txt"
touch "$base/platform/posix/Files.h" "$base/fuzz/url_fuzzer.cpp"
cat >"$base/help.sh" <<'EOF'
#!/usr/bin/env bash
cat <<'HELP'
Usage: kestrel [OPTIONS]
  --room NAME                     the simulated room
  --capture-layout auto|tum
                                  the capture's layout
  -h,--help                       show this text and exit
Keys:
  Alt+W / Alt+S         forward / back
HELP
EOF
chmod +x "$base/help.sh"
cat >"$base/README.md" <<'EOF'
# Kestrel

`KESTREL_WEB_ROOT` names the served folder.

## Options of `kestrel`

| option | meaning |
|---|---|
| `--room NAME` | the room |
| `--capture-layout auto\|tum` | the layout |
| `-h`, `--help` | this |

## Layout

| folder | what |
|---|---|
| `program/` | the program |
| `platform/posix/` | files |
EOF
cat >"$base/docs/ARCHITECTURE.md" <<'EOF'
`program/Paths.cpp` reads `KESTREL_WEB_ROOT`; `platform/posix/Files`
(`Files.cpp`) reads `XDG_DATA_HOME`. Built into `build/default/kestrel`, and
installed into `lib/kestrel`.
EOF
cat >"$base/CONTRIBUTING.md" <<'EOF'
A fuzzer is `fuzz/NAME_fuzzer.cpp`; `KESTREL_WERROR` makes warnings errors;
the seam is `platform/*.h`.
EOF

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

if ! out=$(bash "$checker" --program "$base/help.sh" "$base" 2>&1); then fail "the matching tree is refused: $out"; fi

# Every kind of drift, planted together in one copy (each is reported on a
# line of its own, so one run shows each caught; Python's start is the cost):
# kind~file~the line it goes after (none: at the end)~the line planted~what the check says
drift='
an option the table has and --help lacks~README.md~| `--room NAME` |~| `--gone N` | gone |~README.md:10: --gone is in the options table but not in
an option --help has and the table lacks~help.sh~  --room NAME~  --extra                         new~--help lists --extra, which README.md
a variable no longer read~docs/guide.md~~Set `KESTREL_GONE` first.~docs/guide.md:1: KESTREL_GONE is read nowhere
a path of the architecture note no longer there~docs/ARCHITECTURE.md~~See `platform/desktop/Gone.cpp`.~`platform/desktop/Gone.cpp` is not in the tree
a folder no longer there~CONTRIBUTING.md~~Tools are in `tools/`.~`tools/` is not in the tree
a source file named alone~CONTRIBUTING.md~~`Vanished.h` says more.~`Vanished.h` is not in the tree
a component named without its extension~docs/ARCHITECTURE.md~~`platform/posix/Gone` does it.~`platform/posix/Gone` is not in the tree
a placeholder that matches nothing~CONTRIBUTING.md~~A check is `tests/blackbox/NAME_check.sh`.~`tests/blackbox/NAME_check.sh` is not in the tree
a folder of the layout table no longer there~README.md~| `program/` |~| `oldfolder/` | gone |~`oldfolder/` is not in the tree
'
copy=$work/copy
cp -a "$base" "$copy"
while IFS='~' read -r kind file after line said; do
    [ -n "$kind" ] || continue
    touch "$copy/$file"
    if [ -n "$after" ]; then
        awk -v after="$after" -v line="$line" '{ print } index($0, after) == 1 { print line }' "$copy/$file" >"$copy/planted"
        cat "$copy/planted" >"$copy/$file"
        rm "$copy/planted"
    else
        printf '%s\n' "$line" >>"$copy/$file"
    fi
done <<<"$drift"

if out=$(bash "$checker" --program "$copy/help.sh" "$copy" 2>&1); then
    fail "the tree with every drift planted passes"
fi
while IFS='~' read -r kind file after line said; do
    [ -n "$kind" ] || continue
    grep -qF -- "$said" <<<"$out" || fail "$kind: not reported (expected '$said')"
done <<<"$drift"
[ "$failures" = 0 ] || echo "the check said: $out" >&2

[ "$failures" = 0 ] && echo "check-docs: the matching tree passes; each planted drift fails, named"
exit $((failures > 0))
