"""The steps of window_tray_test.sh: "Свернуть в трей" without a tray, then with one.

    window_tray.py <driver without tray> <driver with tray> <program> <work-folder>
"""
import os
import re
import signal
import subprocess
import sys
import time

from zilvo_webdriver import Window, step, wait_gone, wait_instance_free, processes

no_tray, with_tray, program, work = sys.argv[1:5]
HIDE = 'button[aria-label="Свернуть в трей"]'
NOTE = "no tray icon can be shown"
home = os.path.join(work, "home")


def map_states():
    """The map state of each of the program's main windows (GTK's own small helper windows and
    a tray icon's window carry the same name, at other sizes or classes)."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True,
                          check=True).stdout
    states = []
    for wid, width in re.findall(r'^\s+(0x[0-9a-f]+) "ZILVO VPN": \("zilvo-vpn" [^)]*\)\s+(\d+)x',
                                 tree, re.M):
        if int(width) < 100:
            continue
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        states += re.findall(r"Map State: (\w+)", info)
    return states


def ended(window, clients):
    if not clients:
        raise SystemExit("FAILED: the program's process was not found")
    if wait_gone(clients, 60) is None or wait_instance_free(60) is None:
        raise SystemExit("FAILED: the program is still running")
    window.forget()


def quit_and_wait(window):
    clients = processes(home, program)["client"]
    window.quit()
    ended(window, clients)


def registered():
    """How many times an icon has registered with the tray so far."""
    try:
        with open(os.path.join(work, "tray-items")) as items:
            return len(items.read().split())
    except FileNotFoundError:
        return 0


def log_notes(name):
    with open(os.path.join(work, name), errors="replace") as log:
        return log.read().count(NOTE)


step("without a tray: the sign-in screen's hide twice")
window = Window(no_tray, program)
window.wait_for("the sign-in screen", lambda: window.find('[aria-label="Вход в ZILVO VPN"]'))
window.wait_for("the window on screen", lambda: map_states() == ["IsViewable"])
for _ in range(2):
    window.click(HIDE)
    window.wait_for("the note on standard error", lambda: log_notes("driver.log") > 0)
    # No window manager here: a minimised window stays on screen, a hidden one would not.
    time.sleep(1)
    if map_states() != ["IsViewable"]:
        raise SystemExit(f"FAILED: without a tray the window was hidden: {map_states()}")
print("window:", map_states(), flush=True)
quit_and_wait(window)
if log_notes("driver.log") != 1:
    raise SystemExit(f"FAILED: the missing tray was noted {log_notes('driver.log')} times")

step("with a tray: the hide hides")
window = Window(with_tray, program)
window.wait_for("the sign-in screen", lambda: window.find('[aria-label="Вход в ZILVO VPN"]'))
window.wait_for("the tray icon registered", lambda: registered() > 0)
window.wait_for("the window on screen", lambda: map_states() == ["IsViewable"])
# Pressed from the page itself, after the driver's call has returned: a driver's click waits for
# the page to draw again, which a hidden window never does.
window.script("setTimeout(() => document.querySelector(arguments[0]).click(), 200); return true;", HIDE)
window.wait_for("the window hidden", lambda: map_states() == ["IsUnMapped"])
print("window:", map_states(), flush=True)
if log_notes("tray-driver.log") != 0:
    raise SystemExit("FAILED: the tray was noted missing although it is shown")
# A hidden window's page runs no script for the driver; the program is ended from outside.
clients = processes(home, program)["client"]
for pid in clients:
    os.kill(pid, signal.SIGTERM)
ended(window, clients)

step("with a tray: a hidden window is sent no per-second figures, and shown again it has them")
earlier = registered()
window = Window(with_tray, program)
window.wait_for("the tray icon registered again", lambda: registered() > earlier)
window.sign_in("246810")
window.connect()
window.wait_for("a session time", lambda: window.script(
    "const v = document.querySelectorAll('.zilvo-session-value'); return v.length > 2 && v[2].textContent !== '—'"))
# Each snapshot the page hears is noted with the phase the test is in.
window.script("window.__heard = []; window.__phase = 'shown';"
              " window.__ZILVO__.listen('zilvo://core-event', e => { if (e.type === 'runtime.snapshot')"
              " window.__heard.push([window.__phase, e.state.sessionElapsedSeconds]); }); return true;")
window.wait_for("a snapshot while shown", lambda: window.script("return window.__heard.length > 0"))
window.script("setTimeout(() => window.__ZILVO__.window.hide(), 200); return true;")
window.wait_for("the window hidden", lambda: map_states() == ["IsUnMapped"])
window.wait_for("the hidden page", lambda: window.script("return document.visibilityState") == "hidden")
window.script("window.__phase = 'hidden'; return true;")
before = window.invoke("vpn_get_status")["ok"]["sessionElapsedSeconds"]
time.sleep(4)
window.script("window.__phase = 'showing'; window.__ZILVO__.window.show(); return true;")
window.wait_for("the window on screen", lambda: map_states() == ["IsViewable"])
heard = window.script("return window.__heard")
print("snapshots heard:", heard, flush=True)
if any(phase == "hidden" for phase, _ in heard):
    raise SystemExit(f"FAILED: the hidden page was sent snapshots: {heard}")
# The first snapshot after the show is the one held back, at least 3 s newer than the hide.
window.wait_for("the held snapshot", lambda: any(
    phase == "showing" for phase, _ in window.script("return window.__heard")))
first = next(elapsed for phase, elapsed in window.script("return window.__heard") if phase == "showing")
if first < before + 3:
    raise SystemExit(f"FAILED: the snapshot after the show is old: {first} against {before} at the hide")
window.disconnect()
quit_and_wait(window)
print("done", flush=True)
