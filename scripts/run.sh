#!/usr/bin/env bash
# Builds and runs Kestrel on its embedded defaults: the bundled page served
# over https on 127.0.0.1, over the simulated room. Arguments go to kestrel
# (--host, --capture, --manual, --fullscreen, ...).
# On a machine without a display it runs under a virtual X server.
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

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x720x24" "$bin" "$@"
fi
exec "$bin" "$@"
