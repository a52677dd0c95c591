"""A disconnect while the core supervisor hangs, with the product's own stop limits.

    whole_client_stop.py <driver-url> <program> <core>

The client is connected in proxy mode, its supervisor is stopped (SIGSTOP: alive, but it neither
reads its input nor ends its core), and the user disconnects. The client gives the supervisor its
grace of 8 s, then kills it and waits at most 2 s more; the core ends with the supervisor, the
client restores the desktop proxy itself, and the page shows Disconnected. The test program's
stretched stop limits (60 s and 30 s) would hold the disconnect for a minute at least.
"""
import os
import signal
import subprocess
import sys
import time

import zilvo_webdriver as wd
from zilvo_webdriver import Window, desktop_proxy, step

driver, program, core = sys.argv[1:4]
home = os.environ["HOME"]
backup = os.path.join(home, ".config", "ZILVO VPN", "proxy-state.json")
# The product's stop limits: the grace a supervisor gets, and the wait after the kill.
STOP_GRACE = 8
KILL_WAIT = 2
# The test program's stretched grace; a supervisor still there then was not stopped by the
# product's limits. The bound lies far beyond the product's 8 + 2 s, for a busy machine.
STRETCHED_GRACE = 60
GONE_BOUND = 40


def fail(text):
    raise SystemExit(f"FAILED: {text}")


for schema, key, value in [("org.gnome.system.proxy.http", "host", "'proxy.corp.example'"),
                           ("org.gnome.system.proxy.http", "port", "3128"),
                           ("org.gnome.system.proxy", "mode", "'manual'")]:
    subprocess.run(["gsettings", "set", schema, key, value], check=True)
earlier = desktop_proxy()



def connect(window, attempts=3):
    """Connects; a busy machine may fail a connect's probes, and the stop is what this test is
    about, so a failed connect is tried again."""
    for attempt in range(1, attempts + 1):
        window.wait_for("a connect button", lambda: window.power_label() == "Подключить VPN")
        window.click(wd.POWER)

        def outcome():
            if (window.text_of(wd.STATUS) == "Подключено"
                    and window.power_label() == "Отключить VPN"):
                return "connected"
            return "failed" if window.status() == "Error" else None
        if window.wait_for("Connected or a failed connect", outcome) == "connected":
            return
        print(f"connect {attempt} failed: {window.invoke('vpn_get_status')}", flush=True)
    fail(f"no connect in {attempts} attempts")


step("start, sign in and connect")
window = Window(driver, program)
window.sign_in("246810")
connect(window)
found = wd.processes(home, program, core)
supervisor, core_pid = wd.one(found, "supervisor"), wd.one(found, "core")

step("stop the supervisor, then disconnect")
os.kill(supervisor, signal.SIGSTOP)
began = time.monotonic()
window.click(wd.POWER)
gone = wd.wait_gone([supervisor], GONE_BOUND)
if gone is None:
    fail(f"the stopped supervisor still runs {GONE_BOUND} s after the disconnect began: the stop "
         f"does not keep the product's limits")
took = time.monotonic() - began
print(f"supervisor ended {took:.1f} s after the disconnect began (product: {STOP_GRACE} s grace, "
      f"then the kill and at most {KILL_WAIT} s; stretched: {STRETCHED_GRACE} s)", flush=True)
if took < STOP_GRACE:
    fail(f"the supervisor was killed after {took:.1f} s, before its grace of {STOP_GRACE} s")
if wd.wait_gone([core_pid], wd.LIMIT) is None:
    fail("the core outlived its supervisor")
window.wait_for("Disconnected", lambda: window.text_of(wd.STATUS) == "Отключено"
                and window.power_label() == "Подключить VPN")
print(f"Disconnected {time.monotonic() - began:.1f} s after the disconnect began", flush=True)
window.wait_for("the user's own proxy settings",
                lambda: not os.path.exists(backup) and desktop_proxy() == earlier)

step("quit")
window.quit()
print("done", flush=True)
