#!/usr/bin/python3
"""The bundled demo page driven through WebDriver, as a page author drives a
browser: Debian's WebKitWebDriver starts `kestrel --automation --headless`
on the simulated room, and Selenium opens the page, stops and starts
tracking with its buttons, reads the latest frame with a script, places an
anchor with a click on the picture and takes a screenshot. At the end the
client's quit() ends the program by itself: exit status 0, its world map
saved.

    drive_demo.py --program build/default/kestrel

Exit status 77 (a skip) where the driver or Selenium is not installed.
Every wait is bounded, and a watchdog ends the whole run, so it never hangs.
"""
import argparse
import json
import os
import shutil
import signal
import struct
import sys
import tempfile
import time
import traceback
import zlib

SKIP = 77
WATCHDOG_SECONDS = 200  # below ctest's timeout, so that the cleanup runs
DRIVER = "WebKitWebDriver"


class Watchdog(Exception):
    pass


def wait_until(what, check, timeout, interval=0.1):
    """check()'s first true value within timeout seconds, else an AssertionError naming what."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = check()
        if last:
            return last
        time.sleep(interval)
    raise AssertionError(f"{what}: not within {timeout} s (last seen: {last!r})")


def png_pixels(data):
    """(width, height, rows of RGBA bytes) of an 8-bit RGBA or RGB PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "the screenshot is not a PNG"
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, f"unexpected PNG format {header}"
    n = 4 if colour == 6 else 3
    raw, stride, rows = zlib.decompress(idat), width * n, []
    previous = bytearray(stride)
    for y in range(height):
        at = y * (stride + 1)
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        if kind == 1:
            for i in range(n, stride):
                line[i] = (line[i] + line[i - n]) & 255
        elif kind == 2:
            line = bytearray((a + b) & 255 for a, b in zip(line, previous))
        elif kind == 3:
            for i in range(stride):
                line[i] = (line[i] + ((line[i - n] if i >= n else 0) + previous[i]) // 2) & 255
        elif kind == 4:
            for i in range(stride):
                a, b, c = (line[i - n], previous[i], previous[i - n]) if i >= n else (0, previous[i], 0)
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        previous = line
        rows.append(line if n == 4 else bytearray(b"".join(line[i:i + 3] + b"\xff" for i in range(0, stride, 3))))
    return width, height, rows


# A click dispatched by script at the element's centre, as WebDriver clicks:
# refused when another element lies over that point.
SCRIPT_CLICK = """
const element = arguments[0], box = element.getBoundingClientRect();
const x = box.left + box.width / 2, y = box.top + box.height / 2;
const target = document.elementFromPoint(x, y);
if (target !== element && !element.contains(target)) throw new Error(`the click would land on ${target && target.id}`);
const at = {bubbles: true, cancelable: true, composed: true, view: window, clientX: x, clientY: y, button: 0};
for (const type of ['pointerdown', 'mousedown', 'pointerup', 'mouseup'])
  target.dispatchEvent(type.startsWith('pointer') ? new PointerEvent(type, {...at, pointerType: 'mouse', isPrimary: true})
                                                  : new MouseEvent(type, at));
target.dispatchEvent(new MouseEvent('click', at));
"""


class Clicker:
    """Clicks an element at its centre: WebDriver's own element click where
    the page's WebKit takes simulated input, else the same click by script.
    WebKitGTK 6.0 built without its own WebDriver (Debian 12's) answers
    simulated input with "unsupported operation"."""

    def __init__(self, driver):
        self.driver, self.native = driver, True

    def __call__(self, element):
        from selenium.webdriver.remote.command import Command
        if self.native:
            # The driver's answer as it is: its error name says what failed.
            response = self.driver.command_executor.execute(
                Command.CLICK_ELEMENT, {"sessionId": self.driver.session_id, "id": element.id})
            value = response.get("value")
            if isinstance(value, str):  # an error's body, unparsed
                value = json.loads(value).get("value")
            if not (isinstance(value, dict) and value.get("error") == "unsupported operation"):
                self.driver.error_handler.check_response(response)
                return
            self.native = False
            print("note: this WebKit takes no simulated input from WebDriver; clicking by script")
        self.driver.execute_script(SCRIPT_CLICK, element)


# Started by the driver in place of the program: runs the program and keeps
# its exit status. Killed by the driver, it keeps none, and the program is
# sent SIGTERM. Left behind by a driver that has gone, it gives the program
# a while to end by itself, then sends it SIGTERM: nothing outlives the test.
LAUNCHER = """#!{python}
import ctypes, os, signal, subprocess, sys, time
PR_SET_PDEATHSIG = 1
driver = os.getppid()
program = subprocess.Popen(["{program}"] + sys.argv[1:],
                           preexec_fn=lambda: ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM))
left_at = None
while program.poll() is None:
    time.sleep(0.2)
    if left_at is None and os.getppid() != driver:
        left_at = time.monotonic()
    if left_at is not None and time.monotonic() - left_at > 20:
        program.terminate()
        left_at = float("inf")
open("{status}", "w").write(str(program.returncode))
"""


def run(program, work):
    from selenium import webdriver
    from selenium.webdriver.common.by import By
    from selenium.webdriver.remote.remote_connection import RemoteConnection
    from selenium.common.exceptions import NoSuchWindowException

    # No request to the driver may wait for ever.
    RemoteConnection.set_timeout(150)

    status_file = os.path.join(work, "status")
    launcher = os.path.join(work, "kestrel")
    with open(launcher, "w") as script:
        script.write(LAUNCHER.format(python=sys.executable, program=program, status=status_file))
    os.chmod(launcher, 0o755)

    documents = os.path.join(work, "documents")
    options = webdriver.WebKitGTKOptions()
    options.binary_location = launcher
    for argument in ("--automation", "--headless", "--documents", documents):
        options.add_argument(argument)
    options.set_capability("browserName", "kestrel")
    log = os.path.join(work, "driver.log")
    driver = webdriver.WebKitGTK(executable_path=shutil.which(DRIVER), options=options, service_log_path=log)
    try:
        assert driver.capabilities.get("browserName") == "kestrel", driver.capabilities
        click = Clicker(driver)
        demo = lambda expression: driver.execute_script(f"return window.kestrelDemo && window.kestrelDemo.{expression}")

        # The page on the room: the program's own start page, opened again.
        start = wait_until("the start page", lambda: driver.current_url.startswith("https://") and driver.current_url, 30)
        driver.get(start)
        assert driver.current_url == start
        wait_until("the page in its host", lambda: demo("available"), 15)
        wait_until("frames", lambda: demo("framesReceived") > 0, 20)

        # Stop: the host sends no more frames. Start: they come again.
        click(driver.find_element(By.ID, "stop"))
        wait_until("tracking stopped", lambda: demo("tracking") == "stopped", 5)
        def no_new_frames():
            before = demo("framesReceived")
            time.sleep(0.7)
            return demo("framesReceived") == before
        wait_until("frames to stop", no_new_frames, 10, interval=0)
        stopped_at = demo("framesReceived")
        click(driver.find_element(By.ID, "start"))
        wait_until("frames after Start", lambda: demo("framesReceived") >= stopped_at + 5, 20)
        assert demo("commands")[-2:] == ["stop", "start"], demo("commands")

        # The latest frame as the host sent it, read by a script.
        frame = driver.execute_script("return window.kestrelDemo.lastFrame")
        assert len(frame["p"]) == 3 and len(frame["q"]) == 4 and len(frame["P"]) == 16, frame
        assert frame["track"] in ("normal", "limited", "notAvailable"), frame["track"]

        # A click on the picture places an anchor; the host's frames then list it.
        wait_until("normal tracking", lambda: demo("tracking") == "normal", 20)
        click(driver.find_element(By.ID, "overlay"))
        placed = wait_until("a placed anchor", lambda: demo("anchors"), 5)
        anchor = placed[0]["id"]
        def listed():
            frame = driver.execute_script("return window.kestrelDemo.lastFrame")
            return any(entry[0] == anchor for entry in frame.get("A", []))
        wait_until(f"anchor {anchor} in the frame text", listed, 10)

        # The screenshot: the page at the window's size, with the anchor's marker.
        width, height = driver.execute_script("return [window.innerWidth, window.innerHeight]")
        # (a marker still pending, drawn dashed white, is not the anchor's cube)
        marked = lambda: [m for m in demo("markers") if m["id"] == anchor and not m["pending"]]
        before = wait_until("the anchor's marker", marked, 5)
        shot_width, shot_height, rows = png_pixels(driver.get_screenshot_as_png())
        after = marked()
        assert (shot_width, shot_height) == (width, height), ((shot_width, shot_height), (width, height))
        colours = {bytes(row[i:i + 4]) for row in rows[::8] for i in range(0, len(row), 32)}
        assert len(colours) > 20, f"the screenshot shows next to nothing ({len(colours)} colours)"
        # The marker's cube is drawn in cyan (#3ff0ff) around its centre. The
        # room's walk moves it while the screenshot is taken, so the picture
        # shows it somewhere between where the page drew it just before and
        # just after: look within the box that spans both, widened by a reach.
        seen = before + after
        reach = int(max(m["radius"] for m in seen)) + 60
        left = max(0, int(min(m["x"] for m in seen)) - reach)
        right = min(width, int(max(m["x"] for m in seen)) + reach)
        top = max(0, int(min(m["y"] for m in seen)) - reach)
        bottom = min(height, int(max(m["y"] for m in seen)) + reach)
        cyan = sum(1 for y in range(top, bottom) for x in range(left, right)
                   if rows[y][4 * x + 3] > 128 and rows[y][4 * x] < 120 and rows[y][4 * x + 1] > 200 and rows[y][4 * x + 2] > 200)
        assert cyan > 10, f"no marker in the screenshot within ({left}, {top})-({right}, {bottom}), drawn at {[(int(m['x']), int(m['y'])) for m in seen]}"
    except BaseException:
        try:  # the failure is what the test reports, not the session's end after it
            driver.quit()
        except Exception:
            pass
        raise
    try:
        driver.quit()
        raced = False
    except NoSuchWindowException:
        # A known race (one quit in a few here): WebKit can answer the close
        # of the driven view before the program's loop has ended; the
        # client, asking for the view once more, finds it closing and ends
        # the program itself, so no exit status is kept. The program's own
        # end (its saves) is still checked below.
        print("note: the client's quit found the window already closing")
        raced = True

    # The client's quit ended the program by itself.
    if not raced:
        status = wait_until("the program's exit",
                            lambda: os.path.exists(status_file) and open(status_file).read().strip(), 30)
        assert status == "0", f"the program ended with status {status}"
    assert os.path.getsize(os.path.join(documents, "vault.worldmap")) > 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    program = os.path.abspath(parser.parse_args().program)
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
    work = tempfile.mkdtemp(prefix="kestrel-automation-")
    started = time.monotonic()
    try:
        run(program, work)
    except Exception as failure:
        signal.alarm(0)
        print(f"FAILED: {type(failure).__name__}: {failure}")
        traceback.print_exc(file=sys.stdout)
        log = os.path.join(work, "driver.log")
        if os.path.exists(log):
            print("--- driver and program output (last lines) ---")
            print("".join(open(log, errors="replace").readlines()[-40:]))
        return 1
    finally:
        signal.alarm(0)
        shutil.rmtree(work, ignore_errors=True)
    print(f"passed in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
