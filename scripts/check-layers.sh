#!/usr/bin/env bash
# Checks the layers by their #include lines, and fails naming each include
# that crosses a layer's bounds. Quoted includes:
#   app/ (the controller)        the seam, app/ and render/
#   render/ (the renderer)       the seam and render/ (not app/)
#   the seam (platform/*.h|cpp)  the seam
#   platform/tracking            the seam and itself (no other engine, no backend)
#   platform/captures            the seam, itself, tracking and posix
#   platform/room                the seam, itself, tracking and
#                                captures/ImageConversion.h
#   platform/hands               the seam and itself
#   platform/desktop             the seam, itself and posix
#   platform/posix               the seam and itself
#   program/                     app/, render/, platform/ and itself (not
#                                tests/, bench/, fuzz/ or tools/)
# System (angle) includes, each layer the C++ standard library and:
#   app/, render/                nothing else
#   the seam                     the CPU's intrinsics
#   platform/posix               POSIX
#   platform/tracking            OpenCV
#   platform/captures            POSIX, OpenCV, TurboJPEG, libspng, libdeflate,
#                                zlib; FFmpeg only in platform/captures/video/
#   platform/room                OpenCV, EGL and OpenGL
#   platform/hands               POSIX, XNNPACK and pthreadpool
#   platform/desktop             POSIX, GTK, WebKitGTK, GLib and GIO, libsoup,
#                                GnuTLS, libepoxy
#   program/                     every backend's and engine's libraries but
#                                FFmpeg (loaded as the video module), and CLI11
# Quoted includes are read from the project root, as the build's include
# path has them.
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
# POSIX's own headers (the C library's are in STANDARD under their C++
# names), and the few of Linux and glibc that the backends call.
POSIX = set("""
aio.h arpa/inet.h cpio.h dirent.h dlfcn.h fcntl.h fmtmsg.h fnmatch.h ftw.h glob.h grp.h iconv.h langinfo.h libgen.h
monetary.h mqueue.h net/if.h netdb.h netinet/in.h netinet/tcp.h nl_types.h poll.h pthread.h pwd.h regex.h sched.h
search.h semaphore.h signal.h spawn.h strings.h sys/ipc.h sys/mman.h sys/msg.h sys/resource.h sys/select.h sys/sem.h
sys/shm.h sys/socket.h sys/stat.h sys/statvfs.h sys/time.h sys/times.h sys/types.h sys/uio.h sys/un.h sys/utsname.h
sys/wait.h syslog.h tar.h termios.h unistd.h utime.h wordexp.h
sys/file.h sys/prctl.h sys/random.h malloc.h
""".split())

SEAM = "the seam (platform/*.h)"


def seam(path):
    return re.fullmatch(r"platform/[^/]+\.h", path) is not None


def under(*folders):
    return lambda path: any(path.startswith(f + "/") for f in folders)


def exactly(*paths):
    return lambda path: path in paths


def matching(pattern):
    return lambda path: re.fullmatch(pattern, path) is not None


# System headers by the library they come from, with its name for messages.
STD = (exactly(*STANDARD), "the C++ standard library")
CPU = (exactly(*INTRINSICS), "the CPU's intrinsics")
POSIX_ = (exactly(*POSIX), "POSIX")
OPENCV = (under("opencv2"), "OpenCV")
TURBOJPEG = (exactly("turbojpeg.h"), "TurboJPEG")
SPNG = (exactly("spng.h"), "libspng")
DEFLATE = (exactly("libdeflate.h", "zlib.h"), "libdeflate, zlib")
FFMPEG = (matching(r"lib(av[a-z]+|sw[a-z]+|postproc)/.+"), "FFmpeg")
GL = (matching(r"(EGL|GL|GLES[0-9]*|KHR)/.+"), "EGL and OpenGL")
XNNPACK = (exactly("xnnpack.h", "pthreadpool.h"), "XNNPACK and pthreadpool")
GTK = (under("gtk", "gdk"), "GTK")
WEBKIT = (under("webkit", "jsc"), "WebKitGTK")
GLIB = (matching(r"glib(-object|-unix)?\.h|(glib|gobject|gio)/.+"), "GLib and GIO")
SOUP = (under("libsoup"), "libsoup")
GNUTLS = (under("gnutls"), "GnuTLS")
EPOXY = (under("epoxy"), "libepoxy")
CLI11 = (under("CLI"), "CLI11")

CAPTURES = [STD, POSIX_, OPENCV, TURBOJPEG, SPNG, DEFLATE]
DESKTOP = [STD, POSIX_, GTK, WEBKIT, GLIB, SOUP, GNUTLS, EPOXY]
# The program assembles every backend and engine, so it may name their
# libraries; FFmpeg stays in the video module that captures load at run time.
PROGRAM = CAPTURES + [GL, XNNPACK, GTK, WEBKIT, GLIB, SOUP, GNUTLS, EPOXY, CLI11]

# Each layer: which files belong to it (the first layer that claims a file
# has it), what it may include in quotes and in angle brackets (each with
# its words for the message), and where a system library it lacks belongs,
# if that is elsewhere.
LAYERS = [
    ("the controller", under("app"),
     [(seam, SEAM), (under("app", "render"), "app/, render/")], [STD], ""),
    ("the renderer", under("render"),
     [(seam, SEAM), (under("render"), "render/")], [STD], ""),
    ("the seam", matching(r"platform/[^/]+\.(h|cpp)"),
     [(seam, SEAM)], [STD, CPU], ""),
    ("the tracking engine", under("platform/tracking"),
     [(seam, SEAM), (under("platform/tracking"), "platform/tracking")], [STD, OPENCV], ""),
    ("the captures' video module", under("platform/captures/video"),
     [(seam, SEAM), (under("platform/captures", "platform/tracking", "platform/posix"),
                     "platform/captures, platform/tracking, platform/posix")], CAPTURES + [FFMPEG], ""),
    ("the captures", under("platform/captures"),
     [(seam, SEAM), (under("platform/captures", "platform/tracking", "platform/posix"),
                     "platform/captures, platform/tracking, platform/posix")], CAPTURES,
     "; FFmpeg only in platform/captures/video/"),
    ("the room", under("platform/room"),
     [(seam, SEAM), (under("platform/room", "platform/tracking"), "platform/room, platform/tracking"),
      (exactly("platform/captures/ImageConversion.h"), "platform/captures/ImageConversion.h")], [STD, OPENCV, GL], ""),
    ("the learned hand detector", under("platform/hands"),
     [(seam, SEAM), (under("platform/hands"), "platform/hands")], [STD, POSIX_, XNNPACK], ""),
    ("the desktop backend", under("platform/desktop"),
     [(seam, SEAM), (under("platform/desktop", "platform/posix"), "platform/desktop, platform/posix")], DESKTOP, ""),
    ("the POSIX backend", under("platform/posix"),
     [(seam, SEAM), (under("platform/posix"), "platform/posix")], [STD, POSIX_], ""),
    ("the program", under("program"),
     [(under("app", "render", "platform", "program"), "app/, render/, platform/, program/")],
     PROGRAM,
     "; FFmpeg only in platform/captures/video/, the module it loads"),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".c", ".mm")


def layer_of(path):
    for layer in LAYERS:
        if layer[1](path):
            return layer
    return None


def check(path, layer):
    name, _, quoted_bounds, angle_bounds, elsewhere = layer
    wrong = []
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as text:
        for number, line in enumerate(text, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            quoted = match.group(1) == '"'
            target = os.path.normpath(match.group(2))
            allowed = quoted_bounds if quoted else angle_bounds
            if any(fits(target) for fits, _ in allowed):
                continue
            bounds = "; ".join(words for _, words in allowed) + ("" if quoted else elsewhere)
            shown = f'"{match.group(2)}"' if quoted else f"<{match.group(2)}>"
            wrong.append(f"{path}:{number}: {name} may not include {shown} (it includes only {bounds})")
    return wrong


files = []
for top in ("app", "render", "platform", "program"):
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
