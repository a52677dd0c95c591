"""Kills of the whole client while it is connected in proxy mode, each several rounds.

    whole_client_kill.py <client|supervisor|core> <rounds> <driver-url> <program> <core> <work>

client:     kill -9 of the program: its supervisor and core end with it, and the next start
            leaves the desktop proxy exactly as the user had it before the first start.
supervisor: kill -9 of the supervisor: the core ends with it, the connectivity monitor notices
            and reconnects with a new supervisor and core.
core:       kill -9 of the core: the supervisor ends, and the client reconnects the same way.
Measured times are printed; bounds are generous, so only a real fault fails a round.
"""
import json
import os
import signal
import subprocess
import sys
import time

import zilvo_webdriver as wd
from zilvo_webdriver import Window, desktop_proxy, get, step

kind, rounds, driver, program, core, work = sys.argv[1:7]
rounds = int(rounds)
home = os.environ["HOME"]
data = os.path.join(home, ".config", "ZILVO VPN")
backup = os.path.join(data, "proxy-state.json")
# Far beyond the one-second goal: only a process that stays behind fails.
GONE_BOUND = 10

# The user's own proxy, set before the client ever ran.
EARLIER = [
    ("org.gnome.system.proxy", "ignore-hosts", "['localhost', '127.0.0.0/8', '*.corp.example']"),
    ("org.gnome.system.proxy.http", "host", "'proxy.corp.example'"),
    ("org.gnome.system.proxy.http", "port", "3128"),
    ("org.gnome.system.proxy.https", "host", "'secure.corp.example'"),
    ("org.gnome.system.proxy.https", "port", "3129"),
    ("org.gnome.system.proxy.socks", "host", "'socks.corp.example'"),
    ("org.gnome.system.proxy.socks", "port", "1080"),
    ("org.gnome.system.proxy", "mode", "'manual'"),
]


def roles():
    return wd.processes(home, program, core)


def fail(text):
    raise SystemExit(f"FAILED: {text}")


def start(number):
    step(f"start {number}")
    window = Window(driver, program)
    if os.path.exists(os.path.join(data, "desktop-session.dpapi")):
        window.wait_home()
    else:
        window.sign_in("246810")
    return window


def connected_core():
    """The one supervisor and core of a live connection."""
    found = roles()
    return wd.one(found, "supervisor"), wd.one(found, "core")


def traffic_flows(window):
    window.wait_for("traffic through the local proxy", lambda: wd.through_proxy(
        f"{work}/ca.pem", os.environ["ZILVO_TEST_SERVICE_PORT"]))


def kill_client():
    for schema, key, value in EARLIER:
        subprocess.run(["gsettings", "set", schema, key, value], check=True)
    earlier = desktop_proxy()
    figures = []
    for number in range(1, rounds + 2):
        window = start(number)
        # After a kill the next start puts the user's proxy back (its network repair at start).
        window.wait_for("the user's own proxy settings",
                        lambda: not os.path.exists(backup) and desktop_proxy() == earlier)
        if number > rounds:
            break
        step(f"round {number}: connect, then kill -9 the client")
        window.connect()
        if (get("org.gnome.system.proxy", "mode"), get("org.gnome.system.proxy.http", "host"),
                get("org.gnome.system.proxy.http", "port")) != ("'manual'", "'127.0.0.1'", "2080"):
            fail("the desktop proxy does not point at the local proxy while connected")
        with open(backup) as saved:
            kept = saved.read()
        if "proxy.corp.example" not in kept or "3128" not in kept:
            fail(f"the proxy backup does not hold the user's settings: {kept}")
        client = wd.one(roles(), "client")
        supervisor, core_pid = connected_core()
        os.kill(client, signal.SIGKILL)
        if wd.wait_gone([client], wd.LIMIT) is None:
            fail("the client survived kill -9")
        gone = wd.wait_gone([supervisor, core_pid], GONE_BOUND)
        if gone is None:
            fail(f"supervisor or core still running {GONE_BOUND} s after the client died: {roles()}")
        figures.append(gone)
        print(f"round {number}: supervisor and core gone {gone * 1000:.0f} ms after the client "
              f"(goal: within 1 s{'' if gone <= 1 else ', MISSED'})", flush=True)
        window.forget()
    after = desktop_proxy()
    if after != earlier:
        fail("the desktop proxy differs from the user's:\n" + "\n".join(
            sorted(set(earlier) ^ set(after))))
    step("quit")
    window.quit()
    print(f"slowest: {max(figures) * 1000:.0f} ms over {len(figures)} kills", flush=True)


def kill_and_reconnect(victim):
    window = start(1)
    window.connect()
    for number in range(1, rounds + 1):
        step(f"round {number}: kill -9 the {victim}, then the connection comes back")
        traffic_flows(window)
        supervisor, core_pid = connected_core()
        window.record_statuses()
        killed = supervisor if victim == "supervisor" else core_pid
        began = time.monotonic()
        os.kill(killed, signal.SIGKILL)
        gone = wd.wait_gone([supervisor, core_pid], GONE_BOUND)
        if gone is None:
            fail(f"supervisor or core still running {GONE_BOUND} s after the kill: {roles()}")
        print(f"round {number}: supervisor and core gone after {gone * 1000:.0f} ms", flush=True)

        def recovery():
            # The samplers publish Connected too; the recovery's own statuses begin with
            # Reconnecting.
            seen = window.statuses()
            return seen[seen.index("Reconnecting"):] if "Reconnecting" in seen else []

        def reconnected():
            if "Connected" not in recovery() or window.status() != "Connected":
                return False
            found = roles()
            return (len(found["supervisor"]) == 1 and found["supervisor"][0] != supervisor
                    and len(found["core"]) == 1)
        window.wait_for("the reconnect", reconnected)
        took = time.monotonic() - began
        seen = recovery()
        # The monitor's recovery: from Reconnecting to Connected, never a failure between.
        if "Error" in seen[:seen.index("Connected")]:
            fail(f"not a recovery: {window.statuses()}")
        print(f"round {number}: Connected again after {took:.1f} s "
              f"({json.dumps(seen[:seen.index('Connected') + 1])})", flush=True)
        window.wait_connected()
        traffic_flows(window)
    step("disconnect and quit")
    window.disconnect()
    window.quit()


if kind == "client":
    kill_client()
elif kind in ("supervisor", "core"):
    kill_and_reconnect(kind)
else:
    fail(f"unknown kill {kind}")
print("done", flush=True)
