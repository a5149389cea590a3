#!/usr/bin/env bash
# Checks that what the docs name still exists, and fails naming each thing
# that does not:
#   variables   every KESTREL_* and XDG_* variable named in README.md,
#               docs/*.md and CONTRIBUTING.md is read somewhere: getenv or
#               g_getenv in the C/C++ sources, $ENV{...} or a cache option in
#               CMake, or a shell script's ${...}
#   paths       every path in backticks in docs/ARCHITECTURE.md and
#               CONTRIBUTING.md that looks like one of the tree's (its first
#               folder is one of the tree's, it names a source file, or it is
#               a folder named alone, found anywhere in the tree), and
#               every folder of README.md's layout table, is in the tree (a
#               path without its extension names a component's files); an
#               upper-case placeholder (NAME, NNNNNN) stands for any text,
#               and a glob must match something; build/ is the build's, not
#               the tree's
#   options     with --program: the options of README.md's options table and
#               those `PROGRAM --help` lists are the same, both ways
#   bash scripts/check-docs.sh [--program PROGRAM] [ROOT]   (default: this checkout)
set -euo pipefail
program=
if [ "${1:-}" = "--program" ]; then
    program=$2
    shift 2
fi
root=${1:-"$(dirname "$0")/.."}
help_text=
if [ -n "$program" ]; then
    help_text=$("$program" --help 2>&1) || { echo "docs: $program --help failed" >&2; exit 1; }
fi
exec python3 - "$root" "$program" "$help_text" <<'PYTHON'
import fnmatch
import os
import re
import sys

root, program, help_text = sys.argv[1], sys.argv[2], sys.argv[3]


def read(path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as text:
        return text.read()


def markdown(path):
    return read(path) if os.path.isfile(os.path.join(root, path)) else ""


# The tree: every file and folder, as paths from the root, folders with a
# trailing slash; the build's folders and git's are not the tree's.
tree = set()
for folder, folders, names in os.walk(root):
    relative = os.path.relpath(folder, root)
    if relative == ".":
        folders[:] = [f for f in folders if f != ".git" and not f.startswith("build")]
    else:
        tree.add(relative + "/")
    folders[:] = [f for f in folders if f != "node_modules"]
    for name in names:
        tree.add(os.path.normpath(os.path.join(relative, name)))
top_level = {path.split("/")[0] for path in tree}
base_names = {path.rsplit("/", 1)[-1] for path in tree if not path.endswith("/")}
folder_names = {path.rstrip("/").rsplit("/", 1)[-1] for path in tree if path.endswith("/")}

SOURCE = re.compile(r".+\.(h|hpp|cpp|c|cc|mm|sh|py|cmake|md|js|ts|json|supp|txt|glsl|in)$")
PLACEHOLDER = re.compile(r"[A-Z]{3,}")
PATHLIKE = re.compile(r"[A-Za-z0-9_.*+-]+(/[A-Za-z0-9_.*+-]+)*/?")

wrong = []


# Variables.
VARIABLE = re.compile(r"\b(?:KESTREL|XDG)_[A-Z0-9_]+\b")
documents = ["README.md", "CONTRIBUTING.md"] + sorted(
    "docs/" + name for name in os.listdir(os.path.join(root, "docs")) if name.endswith(".md"))
named = {}
for document in documents:
    for number, line in enumerate(markdown(document).splitlines(), 1):
        for variable in VARIABLE.findall(line):
            named.setdefault(variable, f"{document}:{number}")

read_somewhere = set()
for path in tree:
    if path.endswith("/"):
        continue
    name = path.rsplit("/", 1)[-1]
    if path.endswith((".cpp", ".h", ".c", ".cc", ".hpp")):
        text = read(path)
        if "getenv" in text:
            # The variable's name is a literal in the file that reads it
            # (getenv("NAME"), or a constant or a list of names handed to it).
            read_somewhere.update(re.findall(r'"((?:KESTREL|XDG)_[A-Z0-9_]+)"', text))
    elif name == "CMakeLists.txt" or path.endswith(".cmake"):
        text = read(path)
        read_somewhere.update(re.findall(r"\$ENV\{([A-Z0-9_]+)\}", text))
        read_somewhere.update(re.findall(r"\boption\(\s*([A-Z0-9_]+)", text))
        read_somewhere.update(re.findall(r"\bset\(\s*([A-Z0-9_]+)\s[^)]*\bCACHE\b", text))
    elif path.endswith(".sh"):
        read_somewhere.update(re.findall(r"\$\{?([A-Z][A-Z0-9_]*)", read(path)))
for variable, where in sorted(named.items(), key=lambda item: item[1]):
    if variable not in read_somewhere:
        wrong.append(f"{where}: {variable} is read nowhere in the tree")


# Paths.
def exists(token):
    folder = token.endswith("/")
    pattern = PLACEHOLDER.sub("*", token.rstrip("/"))
    if "/" not in pattern:
        names = folder_names if folder else base_names
        return any(fnmatch.fnmatchcase(name, pattern) for name in names)
    pattern = os.path.normpath(pattern) + ("/" if folder else "")
    if not any(c in pattern for c in "*?["):
        if pattern in tree or (not folder and pattern + "/" in tree):
            return True
    # A path without its extension names a component: its header, its source.
    return any(fnmatch.fnmatchcase(path, pattern) or (not folder and fnmatch.fnmatchcase(path, pattern + ".*"))
               for path in tree)


def tokens(text):
    for quoted in re.findall(r"`([^`\n]+)`", text):
        for token in quoted.split():
            token = token.strip("(),;:").split("#")[0]
            if PATHLIKE.fullmatch(token) and not token.startswith(("build/", ".")) and not token.startswith("-"):
                yield token


def looks_like_the_trees(token):
    if re.fullmatch(r"[^/]+/", token):
        return True  # a folder named alone: one of that name is somewhere in the tree
    if "/" in token:
        return token.split("/")[0] in top_level or SOURCE.fullmatch(token.rsplit("/", 1)[-1]) is not None
    return SOURCE.fullmatch(token) is not None and not token.startswith("*")


checked = 0
for document in ("docs/ARCHITECTURE.md", "CONTRIBUTING.md"):
    for number, line in enumerate(markdown(document).splitlines(), 1):
        for token in tokens(line):
            if looks_like_the_trees(token):
                checked += 1
                if not exists(token):
                    wrong.append(f"{document}:{number}: `{token}` is not in the tree")


def section(text, heading):
    """The lines of a README section, from its heading to the next."""
    lines = text.splitlines()
    start = next((i for i, line in enumerate(lines) if line.startswith("## ") and heading in line), None)
    if start is None:
        return []
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    return [(i + 1, lines[i]) for i in range(start + 1, end)]


def first_cells(rows):
    for number, line in rows:
        cells = re.split(r"(?<!\\)\|", line)
        if line.startswith("|") and len(cells) > 2 and not set(cells[1].strip()) <= set("-: "):
            yield number, cells[1]


readme = markdown("README.md")
layout = list(first_cells(section(readme, "Layout")))
if not layout:
    wrong.append("README.md: no layout table under a heading '## Layout'")
for number, cell in layout:
    for token in tokens(cell):
        checked += 1
        if not exists(token):
            wrong.append(f"README.md:{number}: `{token}` is not in the tree")


# Options.
OPTION = re.compile(r"--[a-z][a-z0-9-]*")
if program:
    table = {}
    for number, cell in first_cells(section(readme, "Options of")):
        for quoted in re.findall(r"`([^`]+)`", cell):
            for option in OPTION.findall(quoted.split()[0]):
                table.setdefault(option, number)
    listed = {}
    for line in help_text.splitlines():
        match = re.match(r"^\s{1,4}(?:-[a-zA-Z],\s*)?(--[a-z][a-z0-9-]*)", line)
        if match:
            listed.setdefault(match.group(1), line.strip())
    if not table:
        wrong.append("README.md: no options table under a heading '## Options of'")
    for option, number in sorted(table.items()):
        if option not in listed:
            wrong.append(f"README.md:{number}: {option} is in the options table but not in {program} --help")
    for option in sorted(listed):
        if option not in table:
            wrong.append(f"{program} --help lists {option}, which README.md's options table lacks")

if wrong:
    print("\n".join(wrong), file=sys.stderr)
    print(f"docs: {len(wrong)} thing(s) the docs name that the tree does not have", file=sys.stderr)
    sys.exit(1)
print(f"docs: {len(named)} variables, {checked} paths" + (f" and {len(listed)} options" if program else "")
      + " named in the docs are in the tree")
PYTHON
