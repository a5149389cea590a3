#!/usr/bin/python3
"""Who may drive a run started with --automation.

    sessions.py --program build/default/kestrel --case second-driver
        A WebDriver session drives the program; a second driver, pointed
        at the same port (WebKitWebDriver --target), asks for a session of
        its own: it is refused at once, and the first session goes on.
    sessions.py --program build/default/kestrel --case no-driver
        Started by hand with no driver, the program ends by itself when the
        load timeout is over, saying why, with status 1.

Exit status 77 (a skip) where the driver or Selenium is not installed.
Every wait is bounded, and a watchdog ends the whole run, so it never hangs.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request

SKIP = 77
WATCHDOG_SECONDS = 100  # below ctest's timeout, so that the cleanup runs
DRIVER = "WebKitWebDriver"


class Watchdog(Exception):
    pass


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(what, check, timeout, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = check()
        if found:
            return found
        time.sleep(interval)
    raise AssertionError(f"{what}: not within {timeout} s")


def listening(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


def children(pid):
    """The processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = open(f"/proc/{entry}/stat").read()
            except OSError:
                continue
            if int(stat[stat.rfind(")") + 2:].split()[1]) == pid:
                found.append(int(entry))
    return found


def new_session(port, capabilities, timeout):
    """(HTTP status, answer) of a driver's POST /session."""
    body = json.dumps({"capabilities": {"alwaysMatch": capabilities}}).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}/session", data=body,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status, json.load(answer)
    except urllib.error.HTTPError as error:
        return error.code, json.load(error)


def second_driver(program, work):
    from selenium import webdriver
    from selenium.webdriver.remote.remote_connection import RemoteConnection

    RemoteConnection.set_timeout(30)
    options = webdriver.WebKitGTKOptions()
    options.binary_location = program
    for argument in ("--automation", "--headless", "--documents", os.path.join(work, "documents")):
        options.add_argument(argument)
    options.set_capability("browserName", "kestrel")
    driver = webdriver.WebKitGTK(executable_path=shutil.which(DRIVER), options=options,
                                 service_log_path=os.path.join(work, "driver.log"))
    intruder = None
    try:
        # The port the driver gave the program, as another account finds it listed.
        kestrel = wait_until("the program", lambda: children(driver.service.process.pid), 10)[0]
        environment = open(f"/proc/{kestrel}/environ", "rb").read().split(b"\0")
        target = next(e for e in environment if e.startswith(b"WEBKIT_INSPECTOR_SERVER=")).split(b"=", 1)[1]
        port = free_port()
        intruder = subprocess.Popen([DRIVER, f"--target={target.decode()}", f"--port={port}"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until("the second driver", lambda: listening(port), 10)

        for capabilities in ({}, {"browserName": "kestrel"}):
            started = time.monotonic()
            status, answer = new_session(port, capabilities, 20)
            seconds = time.monotonic() - started
            print(f"a second session asking for {capabilities}: {status} {answer['value'].get('error')} "
                  f"in {seconds:.2f} s")
            assert status == 500 and answer["value"]["error"] == "session not created", answer
            assert "already driven" in answer["value"]["message"], answer
            assert seconds < 5, f"the refusal took {seconds:.1f} s"

        # The first session goes on, while the second driver is still there.
        assert driver.execute_script("return 6 * 7") == 42
        assert driver.current_url.startswith("https://127.0.0.1:"), driver.current_url
    finally:
        if intruder:
            intruder.kill()
            intruder.wait()
        driver.quit()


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
    parser.add_argument("--case", required=True, choices=["second-driver", "no-driver"])
    arguments = parser.parse_args()
    program = os.path.abspath(arguments.program)
    if arguments.case == "second-driver":
        if not shutil.which(DRIVER):
            print(f"skipped: {DRIVER} is not installed (Debian: webkit2gtk-driver)")
            return SKIP
        try:
            import selenium  # noqa: F401
        except ImportError:
            print(f"skipped: Selenium is not installed for {sys.executable} (Debian: python3-selenium)")
            return SKIP

    def expire(*_):
        raise Watchdog(f"the run took more than {WATCHDOG_SECONDS} s")
    signal.signal(signal.SIGALRM, expire)
    signal.alarm(WATCHDOG_SECONDS)
    work = tempfile.mkdtemp(prefix="kestrel-sessions-")
    try:
        (second_driver if arguments.case == "second-driver" else no_driver)(program, work)
    except Exception as failure:
        signal.alarm(0)
        print(f"FAILED: {type(failure).__name__}: {failure}")
        traceback.print_exc(file=sys.stdout)
        log = os.path.join(work, "driver.log")
        if os.path.exists(log):
            print("--- driver and program output (last lines) ---")
            print("".join(open(log, errors="replace").readlines()[-20:]))
        return 1
    finally:
        signal.alarm(0)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
