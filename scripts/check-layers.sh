#!/usr/bin/env bash
# Checks the layers by their #include lines, and fails naming each include
# that crosses a layer's bounds:
#   the system (app/, render/)   the seam, itself, and the C++ standard library
#   the seam (platform/*.h|cpp)  the seam, the C++ standard library and the
#                                CPU's intrinsics headers
#   platform/tracking            the seam and itself (no other engine, no backend)
#   platform/captures            the seam, itself, tracking and posix
#   platform/room                the seam, itself, tracking and
#                                captures/ImageConversion.h
#   platform/hands               the seam and itself
#   platform/desktop             the seam, itself and posix
#   platform/posix               the seam and itself
# No backend includes program/ or tests/. Quoted includes are read from the
# project root, as the build's include path has them.
#   bash scripts/check-layers.sh [ROOT]   (default: this checkout)
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
exec python3 - "$root" <<'PYTHON'
import os
import re
import sys

root = sys.argv[1]

# Every header of the C++20 standard library, and the C library's under their
# C++ names.
STANDARD = set("""
algorithm any array atomic barrier bit bitset charconv chrono codecvt compare complex concepts condition_variable
coroutine deque exception execution filesystem format forward_list fstream functional future initializer_list
iomanip ios iosfwd iostream istream iterator latch limits list locale map memory memory_resource mutex new numbers
numeric optional ostream queue random ranges ratio regex scoped_allocator semaphore set shared_mutex source_location
span sstream stack stdexcept stop_token streambuf string string_view syncstream system_error thread tuple
type_traits typeindex typeinfo unordered_map unordered_set utility valarray variant vector version
cassert cctype cerrno cfenv cfloat cinttypes climits clocale cmath csetjmp csignal cstdarg cstddef cstdint cstdio
cstdlib cstring ctime cuchar cwchar cwctype
""".split())
INTRINSICS = {"immintrin.h", "arm_neon.h"}

SEAM = "the seam (platform/*.h)"


def seam(path):
    return re.fullmatch(r"platform/[^/]+\.h", path) is not None


def under(*folders):
    return lambda path: any(path.startswith(f + "/") for f in folders)


def exactly(*paths):
    return lambda path: path in paths


# Each layer: which files belong to it, what it may include in quotes (with
# the words for the message), and whether its angle includes are bounded.
LAYERS = [
    ("the system", lambda f: f.startswith(("app/", "render/")),
     [(seam, SEAM), (under("app", "render"), "app/, render/")], STANDARD),
    ("the seam", lambda f: re.fullmatch(r"platform/[^/]+\.(h|cpp)", f) is not None,
     [(seam, SEAM)], STANDARD | INTRINSICS),
    ("the tracking engine", under("platform/tracking"),
     [(seam, SEAM), (under("platform/tracking"), "platform/tracking")], None),
    ("the captures", under("platform/captures"),
     [(seam, SEAM), (under("platform/captures", "platform/tracking", "platform/posix"),
                     "platform/captures, platform/tracking, platform/posix")], None),
    ("the room", under("platform/room"),
     [(seam, SEAM), (under("platform/room", "platform/tracking"), "platform/room, platform/tracking"),
      (exactly("platform/captures/ImageConversion.h"), "platform/captures/ImageConversion.h")], None),
    ("the learned hand detector", under("platform/hands"),
     [(seam, SEAM), (under("platform/hands"), "platform/hands")], None),
    ("the desktop backend", under("platform/desktop"),
     [(seam, SEAM), (under("platform/desktop", "platform/posix"), "platform/desktop, platform/posix")], None),
    ("the POSIX backend", under("platform/posix"),
     [(seam, SEAM), (under("platform/posix"), "platform/posix")], None),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".c", ".mm")


def layer_of(path):
    for layer in LAYERS:
        if layer[1](path):
            return layer
    return None


def check(path, layer):
    name, _, allowed, angle = layer
    wrong = []
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as text:
        for number, line in enumerate(text, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            quoted, target = match.group(1) == '"', os.path.normpath(match.group(2))
            if quoted:
                if any(fits(target) for fits, _ in allowed):
                    continue
                bounds = "; ".join(words for _, words in allowed)
            else:
                if angle is None or target in angle:
                    continue
                bounds = "the C++ standard library" + (" and the CPU's intrinsics" if angle & INTRINSICS else "")
            shown = f'"{match.group(2)}"' if quoted else f"<{match.group(2)}>"
            wrong.append(f"{path}:{number}: {name} may not include {shown} (it includes only {bounds})")
    return wrong


files = []
for top in ("app", "render", "platform"):
    for folder, _, names in os.walk(os.path.join(root, top)):
        for file_name in names:
            if file_name.endswith(SOURCES):
                files.append(os.path.relpath(os.path.join(folder, file_name), root))

wrong = []
for path in sorted(files):
    layer = layer_of(path)
    if layer is None:
        wrong.append(f"{path}: in no layer; a new folder under platform/ needs its bounds in scripts/check-layers.sh")
        continue
    wrong.extend(check(path, layer))

if wrong:
    print("\n".join(wrong), file=sys.stderr)
    print(f"layers: {len(wrong)} include(s) across a layer's bounds", file=sys.stderr)
    sys.exit(1)
print(f"layers: {len(files)} files keep to their layers")
PYTHON
