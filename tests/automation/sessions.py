#!/usr/bin/python3
"""Who may drive a run started with --automation.

    sessions.py --program build/default/kestrel --case no-driver
        Started by hand with no driver, the program ends by itself when the
        load timeout is over, saying why, with status 1.

Every wait is bounded, and a watchdog ends the whole run, so it never hangs.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

WATCHDOG_SECONDS = 100  # below ctest's timeout, so that the cleanup runs


class Watchdog(Exception):
    pass


def no_driver(program, work):
    started = time.monotonic()
    run = subprocess.run([program, "--automation", "--headless", "--load-timeout", "3",
                          "--documents", os.path.join(work, "documents")],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=60)
    seconds = time.monotonic() - started
    print(f"with no driver: status {run.returncode} after {seconds:.1f} s")
    assert run.returncode == 1, run.stderr
    assert "kestrel: no WebDriver session started within 3 s (--load-timeout)" in run.stderr, run.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--case", required=True, choices=["no-driver"])
    arguments = parser.parse_args()
    program = os.path.abspath(arguments.program)

    def expire(*_):
        raise Watchdog(f"the run took more than {WATCHDOG_SECONDS} s")
    signal.signal(signal.SIGALRM, expire)
    signal.alarm(WATCHDOG_SECONDS)
    work = tempfile.mkdtemp(prefix="kestrel-sessions-")
    try:
        no_driver(program, work)
    except Exception as failure:
        signal.alarm(0)
        print(f"FAILED: {type(failure).__name__}: {failure}")
        traceback.print_exc(file=sys.stdout)
        return 1
    finally:
        signal.alarm(0)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
