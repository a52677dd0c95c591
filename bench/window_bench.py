"""The window's start-up, memory and screens-at-rest figures under Xvfb (run by window_bench.sh).

    window_bench.py startup <probe> <client> <runs> <settle-seconds>
    window_bench.py screens <driver-url> <webdriver-client> <seconds>

startup: the probe and the client alternately, each from exec to its page's first answered call
(both print "answered <CLOCK_MONOTONIC seconds>"), then the proportional set size of the program
and every process it started, after <settle-seconds>. Medians of <runs> runs each.
screens: the client driven through WebDriver to each screen; the CPU time of its processes while
the screen is shown and nothing happens but the screen's own animations.
"""
import json
import os
import select
import signal
import statistics
import subprocess
import sys
import time
import urllib.request

TICK = os.sysconf("SC_CLK_TCK")


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def tree(pid):
    out, queue = [], [pid]
    while queue:
        next_pid = queue.pop()
        out.append(next_pid)
        queue.extend(children_of(next_pid))
    return out


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except OSError:
        return 0.0


def wait_gone(pids, limit=30):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and any(os.path.exists(f"/proc/{p}") for p in pids):
        time.sleep(0.05)


def stop(child, pids):
    try:
        os.killpg(child.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    child.wait()
    wait_gone(pids)


def answered_at(child, limit):
    """The program's "answered" time, or None when it does not come within `limit` seconds."""
    deadline = time.monotonic() + limit
    buffered = ""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([child.stdout], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(child.stdout.fileno(), 4096).decode()
        if not chunk:
            return None
        buffered += chunk
        for line in buffered.splitlines():
            if line.startswith("answered "):
                return float(line.split()[1])
    return None


def one_start(program, settle, attempts=3):
    for _ in range(attempts):
        started = time.monotonic()
        child = subprocess.Popen([program], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        answered = answered_at(child, 60)
        if answered is not None:
            break
        # A start that never shows its page (WebKit's web process failing to come up on a
        # loaded machine) is measured again.
        print(f"{os.path.basename(program)}: no answer within 60 s, started again", flush=True)
        stop(child, tree(child.pid))
    else:
        raise SystemExit(f"{program} never answered its page")
    time.sleep(settle)
    pids = tree(child.pid)
    memory = {p: (name_of(p), pss_kb(p)) for p in pids}
    stop(child, pids)
    return answered - started, memory


def startup(probe, client, runs, settle):
    results = {"probe": [], "client": []}
    for index in range(runs):
        for label, program in (("probe", probe), ("client", client)):
            seconds, memory = one_start(program, settle)
            total = sum(kb for _, kb in memory.values()) / 1024
            parts = ", ".join(f"{n} {kb / 1024:.1f}" for n, kb in sorted(memory.values()))
            print(f"run {index + 1} {label}: answered after {seconds * 1000:.0f} ms, "
                  f"PSS {total:.1f} MB ({parts})", flush=True)
            results[label].append((seconds, total))
    med = {k: (statistics.median(s for s, _ in v), statistics.median(m for _, m in v))
           for k, v in results.items()}
    (ps, pm), (cs, cm) = med["probe"], med["client"]
    print(f"start-up median: client {cs * 1000:.0f} ms, probe {ps * 1000:.0f} ms, "
          f"ratio {cs / ps:.2f} (goal <= 1.10)")
    print(f"memory median: client {cm:.1f} MB, probe {pm:.1f} MB, "
          f"over the probe {cm - pm:.1f} MB (goal <= 15)")


# --- screens at rest, through WebDriver ----------------------------------------------------


class Driver:
    def __init__(self, url, program):
        self.url = url
        for _ in range(100):
            try:
                urllib.request.urlopen(url + "/status", timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        self.base = "/session/" + self.call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": program, "args": []}}}})["sessionId"]

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=120) as answer:
            return json.load(answer)["value"]

    def script(self, source, *args):
        return self.call("POST", self.base + "/execute/sync", {"script": source, "args": list(args)})

    def wait(self, what, source, limit=120):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            try:
                if self.script(source):
                    return
            except OSError:
                pass
            except urllib.error.HTTPError:
                pass
            time.sleep(0.2)
        raise SystemExit(f"timed out waiting for {what}")

    def type(self, css, text):
        found = self.call("POST", self.base + "/element", {"using": "css selector", "value": css})
        element = next(iter(found.values()))
        self.call("POST", f"{self.base}/element/{element}/value", {"text": text})

    def click(self, css):
        self.wait(f"a click on {css}",
                  f"const e = document.querySelector({json.dumps(css)}); if (e) e.click(); return !!e;")


def client_pid(program):
    target = os.path.realpath(program)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == target:
                    return int(entry)
            except OSError:
                pass
    raise SystemExit("the client is not running")


def at_rest(pid, seconds, settle=3.0):
    time.sleep(settle)  # the screen's entry animations and first fetches end
    pids = [p for p in tree(pid) if name_of(p) != "xray"]
    before = {p: cpu_seconds(p) for p in pids}
    wall = time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - wall
    used = {name_of(p): cpu_seconds(p) - before[p] for p in pids}
    return sum(used.values()) / wall * 100, used


def screens(driver_url, program, seconds):
    d = Driver(driver_url, program)
    pid = client_pid(program)
    figures = []

    def measure(label):
        share, parts = at_rest(pid, seconds)
        detail = ", ".join(f"{n} {v / seconds * 100:.2f}" for n, v in sorted(parts.items()))
        print(f"{label}: {share:.2f} % of one core ({detail})", flush=True)
        figures.append((label, share))

    d.wait("the sign-in screen with a live QR code",
           "return !!document.querySelector('.access-qr[data-active=\"true\"] .access-qr-image')")
    measure("sign-in, live QR code")
    d.click(".access-shortcuts .access-shortcut:nth-of-type(2)")
    d.wait("the code field", "return !!document.querySelector('input[aria-label=\"Шестизначный код доступа\"]')")
    measure("sign-in, code entry")
    d.type('input[aria-label="Шестизначный код доступа"]', "246810")
    d.click("form.access-code-form button[type=submit]")
    power = "button.zilvo-home-power"
    d.wait("the home screen, disconnected",
           f"const b = document.querySelector('{power}'); return b && b.getAttribute('aria-label') === 'Подключить VPN'"
           " && !document.querySelector('.access-shell');")
    measure("home, disconnected")
    d.click(power)
    d.wait("Connected", "const e = document.querySelector('.zilvo-home-connection-text');"
           " return e && e.textContent === 'Подключено';")
    measure("home, connected")
    for key, label in (("Профиль", "profile"), ("Настройки", "settings"), ("О ZILVO", "about")):
        d.click(f'.zilvo-frame-nav-button[aria-label="{key}"]')
        d.wait(label, f"const b = document.querySelector('.zilvo-frame-nav-button[aria-label=\"{key}\"]');"
               " return b && b.getAttribute('aria-current') === 'page';")
        measure(f"{label} (connected)")
    d.click('.zilvo-frame-nav-button[aria-label="Главная"]')
    d.wait("home", f"return !!document.querySelector('{power}')")
    d.click(power)
    d.wait("Disconnected", "const e = document.querySelector('.zilvo-home-connection-text');"
           " return e && e.textContent === 'Отключено';")
    try:
        d.script("window.__ZILVO__.invoke('app_quit', {}); return true;")
    except (OSError, urllib.error.HTTPError):
        pass
    worst = max(share for _, share in figures)
    print(f"screens at rest: worst {worst:.2f} % of one core (goal <= 2 on every screen)")


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "startup":
        startup(sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
    elif mode == "screens":
        screens(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    else:
        raise SystemExit(__doc__)
