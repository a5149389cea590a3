#!/usr/bin/env bash
# Builds and runs Kestrel on its embedded defaults: the bundled page served
# over https on 127.0.0.1, over the simulated room. Arguments go to kestrel
# (--host, --capture, --manual, --fullscreen, ...).
# On a machine without a display it runs headless (--headless).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" = 0 ]; then
    bash .ci/install-deps.sh
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    sudo bash .ci/install-deps.sh
fi

cmake --preset default >/dev/null
cmake --build --preset default --target kestrel -j "$(nproc)"
bin=$(find build/default -type f -name kestrel -perm -u+x | head -n 1)

# No display: a headless run on a virtual display of kestrel's own, which
# ends by itself with a summary and a screenshot.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    exec "$bin" --headless "$@"
fi
exec "$bin" "$@"
