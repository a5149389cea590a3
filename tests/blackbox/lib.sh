# Shared by the black-box checks (tests/blackbox/*_check.sh): each check
# uses the built program as a user or another local account would, from
# outside, and says what it saw. Sourced; expects KESTREL (the program) and
# SOURCE_DIR (the source tree) in the environment.
set -euo pipefail

: "${KESTREL:?the kestrel program to check}"
: "${SOURCE_DIR:?the source tree}"
WORK=$(mktemp -d)
cleanup_hooks=()
cleanup() {
    local hook
    for hook in "${cleanup_hooks[@]}"; do eval "$hook" || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT
on_exit() { cleanup_hooks+=("$1"); }

check_name=$(basename "$0" _check.sh)
say() { printf '%s: %s\n' "$check_name" "$*"; }
fail() {
    printf '%s: FAIL: %s\n' "$check_name" "$*" >&2
    exit 1
}
# Skips the check (ctest's SKIP_RETURN_CODE) saying why.
skip() {
    printf '%s: skipped: %s\n' "$check_name" "$*"
    exit 77
}
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.2
    done
}

# The port of a run's page server, once its page has loaded (the run was
# started with --report-loads, its stderr in $WORK/stderr, its process $1);
# fails the check when the run ended without it.
page_port() {
    local pid=$1
    loaded_or_ended() { grep -q "page loaded https://127.0.0.1:" "$WORK/stderr" || ! kill -0 "$pid" 2>/dev/null; }
    wait_for 60 loaded_or_ended
    grep -q "page loaded https://127.0.0.1:" "$WORK/stderr" || fail "the page did not load: $(cat "$WORK/stderr")"
    grep -o "page loaded https://127.0.0.1:[0-9]*" "$WORK/stderr" | head -1 | sed 's/.*://'
}
