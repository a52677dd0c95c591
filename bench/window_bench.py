"""The window's start-up, memory and screens-at-rest figures under Xvfb (run by window_bench.sh).

    window_bench.py startup <probe> <client> <runs> <settle-seconds>
    window_bench.py screens <driver-url> <webdriver-client> <seconds>

startup: the probe and the client alternately, each from exec to its page's first answered call
(both print "answered <CLOCK_MONOTONIC seconds>"), then the proportional set size of the program
and every process it started, after <settle-seconds>. Medians of <runs> runs each.
    window_bench.py idle <driver-url> <webdriver-client> <seconds> <settle-seconds>
    window_bench.py kill <driver-url> <webdriver-client> <rounds> <busy-loops>

screens: the client driven through WebDriver to each screen; the CPU time of its processes while
the screen is shown and nothing happens but the screen's own animations.
idle: the client signed in and connected, its window hidden; after <settle-seconds>, the CPU and
wake-ups of each of its processes over <seconds>.
kill: the connected client killed with SIGKILL, <rounds> times without load and as many with
<busy-loops> busy processes on the CPUs the bench may use: the time until its supervisor and
core are gone and the desktop proxy is restored.
Processes are counted by process id, each reported with its role (ui: the program itself,
supervisor, web, network; the fake core is shown but not counted).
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
SUPERVISOR_SWITCH = b"--zilvo-core-supervisor"


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def _stat_fields(pid):
    text = _read(f"/proc/{pid}/stat")
    return None if text is None else text.rsplit(b")", 1)[1].split()


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = _stat_fields(entry)
            if fields is not None and int(fields[1]) == pid:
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
    text = _read(f"/proc/{pid}/comm")
    return "?" if text is None else text.decode(errors="replace").strip()


def role_of(pid, root):
    """What a process of the client's tree is: the supervisor runs the client's own program (and
    carries its name), so roles come from the command line and the executable, never the name."""
    if pid == root:
        return "ui"
    args = (_read(f"/proc/{pid}/cmdline") or b"").split(b"\0")
    if SUPERVISOR_SWITCH in args:
        return "supervisor"
    try:
        exe = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        exe = name_of(pid)
    if exe == "xray":
        return "core"
    return {"WebKitWebProcess": "web", "WebKitNetworkProcess": "network"}.get(exe, exe)


def pss_kb(pid):
    for line in (_read(f"/proc/{pid}/smaps_rollup") or b"").splitlines():
        if line.startswith(b"Pss:"):
            return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """The whole process's CPU time, threads that have already ended included."""
    fields = _stat_fields(pid)
    return 0.0 if fields is None else (int(fields[11]) + int(fields[12])) / TICK


def task_switches(pid):
    """Each live thread's (voluntary, involuntary) context switches and its CPU nanoseconds."""
    tasks = {}
    try:
        entries = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return tasks
    for tid in entries:
        voluntary = involuntary = None
        for line in (_read(f"/proc/{pid}/task/{tid}/status") or b"").splitlines():
            if line.startswith(b"voluntary_ctxt_switches:"):
                voluntary = int(line.split()[1])
            elif line.startswith(b"nonvoluntary_ctxt_switches:"):
                involuntary = int(line.split()[1])
        on_cpu = (_read(f"/proc/{pid}/task/{tid}/schedstat") or b"0").split()[0]
        if voluntary is not None and involuntary is not None:
            tasks[tid] = (voluntary, involuntary, int(on_cpu))
    return tasks


class TreeSampler:
    """CPU time and wake-ups of every process of a tree, by process id, over a window.

    CPU comes from each process's own total, so threads that ended inside the window count.
    Wake-ups (voluntary context switches: a thread slept and was woken) are only kept per
    thread, so the tree is read every `period` seconds and each thread counts what it did while
    it was seen; a thread that lived shorter than the period is missed. Its CPU time is not:
    "unseen" is the CPU of the process that no thread seen accounts for."""

    def __init__(self, root, period=0.2, skip=()):
        self.root, self.period, self.skip = root, period, set(skip)
        self.procs = {}

    def _poll(self, first):
        for pid in tree(self.root):
            proc = self.procs.get(pid)
            if proc is None:
                role = role_of(pid, self.root)
                if role in self.skip:
                    continue
                # A process that started inside the window counts from its start.
                proc = self.procs[pid] = {"role": role, "cpu0": cpu_seconds(pid) if first else 0.0,
                                          "tasks0": {}, "tasks": {}, "born": not first}
                proc["cpu"] = proc["cpu0"]
            tasks = task_switches(pid)
            if first:
                proc["tasks0"] = dict(tasks)
            proc["tasks"].update(tasks)
            cpu = cpu_seconds(pid)
            if cpu:
                proc["cpu"] = cpu

    def run(self, seconds):
        self._poll(True)
        began = time.monotonic()
        while time.monotonic() - began < seconds:
            time.sleep(min(self.period, max(0.0, seconds - (time.monotonic() - began))))
            self._poll(False)
        self.seconds = time.monotonic() - began
        return self

    def figures(self):
        """Per process: role, % of a core, wake-ups/s, involuntary switches/s, threads started
        in the window, % of a core no seen thread accounts for."""
        out = []
        for pid, proc in sorted(self.procs.items()):
            wakeups = involuntary = seen_cpu = 0
            started = 0
            for tid, (vol, invol, ns) in proc["tasks"].items():
                vol0, invol0, ns0 = proc["tasks0"].get(tid, (0, 0, 0))
                started += tid not in proc["tasks0"]
                wakeups += vol - vol0
                involuntary += invol - invol0
                seen_cpu += (ns - ns0) / 1e9
            cpu = proc["cpu"] - proc["cpu0"]
            out.append({"pid": pid, "role": proc["role"], "cpu": cpu / self.seconds * 100,
                        "wakeups": wakeups / self.seconds,
                        "involuntary": involuntary / self.seconds, "threads_started": started,
                        "unseen_cpu": max(0.0, cpu - seen_cpu) / self.seconds * 100})
        return out


def print_figures(label, figures, counted=lambda f: f["role"] != "core"):
    total = [f for f in figures if counted(f)]
    cpu = sum(f["cpu"] for f in total)
    wakeups = sum(f["wakeups"] for f in total)
    print(f"{label}: {cpu:.2f} % of one core, {wakeups:.1f} wake-ups/s", flush=True)
    for f in figures:
        note = "" if counted(f) else " (the fake core, not counted)"
        print(f"  {f['role']:<10} pid {f['pid']:<7} {f['cpu']:6.2f} %  {f['wakeups']:6.1f} wake-ups/s"
              f"  {f['involuntary']:5.1f} involuntary/s  threads started {f['threads_started']}"
              f"  unseen threads {f['unseen_cpu']:.2f} %{note}", flush=True)
    return cpu, wakeups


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
    memory = {p: (role_of(p, child.pid), pss_kb(p)) for p in pids}
    stop(child, pids)
    return answered - started, memory


def startup(probe, client, runs, settle):
    results = {"probe": [], "client": []}
    for index in range(runs):
        for label, program in (("probe", probe), ("client", client)):
            seconds, memory = one_start(program, settle)
            total = sum(kb for _, kb in memory.values()) / 1024
            parts = ", ".join(f"{n} {kb / 1024:.1f}" for _, (n, kb) in sorted(memory.items()))
            print(f"run {index + 1} {label}: answered after {seconds * 1000:.0f} ms, "
                  f"PSS {total:.1f} MB ({parts})", flush=True)
            results[label].append((seconds, total))
    med = {k: (statistics.median(s for s, _ in v), statistics.median(m for _, m in v))
           for k, v in results.items()}
    (ps, pm), (cs, cm) = med["probe"], med["client"]
    print(f"start-up median: client {cs * 1000:.0f} ms, probe {ps * 1000:.0f} ms, "
          f"ratio {cs / ps:.2f} (goal <= 1.10)")
    print(f"memory median: client {cm:.1f} MB, probe {pm:.1f} MB, "
          f"over the probe {cm - pm:.1f} MB (goal <= 30)")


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
    """The client itself, not its supervisor (which runs the same program)."""
    target = os.path.realpath(program)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") != target:
                    continue
            except OSError:
                continue
            fields = _stat_fields(entry)
            if fields is not None and fields[0] != b"Z" and role_of(int(entry), None) != "supervisor":
                return int(entry)
    raise SystemExit("the client is not running")


def at_rest(pid, seconds, settle=3.0):
    time.sleep(settle)  # the screen's entry animations and first fetches end
    # The fake core stands in for the real one and is shown apart, not counted.
    return TreeSampler(pid).run(seconds).figures()


def screens(driver_url, program, seconds):
    d = Driver(driver_url, program)
    pid = client_pid(program)
    figures = []

    def measure(label):
        share, _ = print_figures(label, at_rest(pid, seconds))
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


# --- idle and kill -9, through the whole-window tests' driver -------------------------------


def _window_module():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "app"))
    import zilvo_webdriver
    return zilvo_webdriver


def signed_in_window(wd, driver_url, program):
    window = wd.Window(driver_url, program)
    data = os.path.join(os.environ["HOME"], ".config", "ZILVO VPN")
    if os.path.exists(os.path.join(data, "desktop-session.dpapi")):
        window.wait_home()
    else:
        window.sign_in("246810")
    return window


def tray_registrations():
    """How many icons have registered with the session's tray host, or None without one."""
    items = os.environ.get("ZILVO_BENCH_TRAY_ITEMS")
    if not items:
        return None
    try:
        with open(items) as registered:
            return len(registered.read().split())
    except FileNotFoundError:
        return 0


def idle(driver_url, program, seconds, settle):
    """Connected, window hidden: every process of the client, by process id."""
    wd = _window_module()
    earlier = tray_registrations()
    window = signed_in_window(wd, driver_url, program)
    window.connect()
    if earlier is not None:
        # Until its icon is in the tray, the client minimises rather than hides.
        window.wait_for("the tray icon registered", lambda: tray_registrations() > earlier)
    window.script("window.__ZILVO__.window.hide(); return true;")
    window.wait_for("the hidden page", lambda: window.script("return document.visibilityState") == "hidden")
    time.sleep(settle)  # what the hide itself set going ends
    client = client_pid(program)
    figures = TreeSampler(client).run(seconds).figures()
    cpu, wakeups = print_figures("idle, connected, window hidden", figures)
    page = [f for f in figures if f["role"] in ("web", "network")]
    print(f"idle: all {cpu:.2f} % of one core and {wakeups:.1f} wake-ups/s (goal <= 0.3 % and <= 8/s);"
          f" the page's processes {sum(f['wakeups'] for f in page):.1f} wake-ups/s (goal <= 1/s)",
          flush=True)
    if window.script("return document.visibilityState") != "hidden":
        raise SystemExit("the window was shown during the measurement")
    window.script("window.__ZILVO__.window.show(); return true;")
    window.disconnect()
    window.quit()
    wait_gone([client])


def proxy_mode():
    """The desktop proxy's mode as the keyfile settings backend has stored it."""
    path = os.path.join(os.environ["HOME"], ".config", "glib-2.0", "settings", "keyfile")
    group = None
    for line in (_read(path) or b"").decode(errors="replace").splitlines():
        line = line.strip()
        if line.startswith("["):
            group = line
        elif group == "[system/proxy]" and line.startswith("mode="):
            return line.split("=", 1)[1].strip("'")
    return "none"


def kill_once(wd, driver_url, program, spinners):
    """One kill -9 of the connected client: the seconds until the supervisor and the core are
    gone and until the desktop proxy is back, with `spinners` busy loops beside it."""
    window = signed_in_window(wd, driver_url, program)
    window.connect()
    if proxy_mode() != "manual":
        raise SystemExit(f"the desktop proxy is not set while connected: {proxy_mode()}")
    client = client_pid(program)
    procs = {p: role_of(p, client) for p in tree(client)}
    rest = [p for p, role in procs.items() if role in ("supervisor", "core")]
    if sorted(procs[p] for p in rest) != ["core", "supervisor"]:
        raise SystemExit(f"expected one supervisor and one core: {procs}")
    load = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(spinners)]
    try:
        time.sleep(1 if spinners else 0)  # the load is under way
        os.kill(client, signal.SIGKILL)
        began = time.monotonic()
        gone = restored = None
        while time.monotonic() - began < 30 and (gone is None or restored is None):
            now = time.monotonic() - began
            if gone is None and not any(wd.alive(p) for p in rest):
                gone = now
            if restored is None and proxy_mode() != "manual":
                restored = now
            time.sleep(0.002)
    finally:
        for spinner in load:
            spinner.kill()
            spinner.wait()
    window.forget()
    wait_gone([client])
    if gone is None or restored is None:
        raise SystemExit(f"not cleaned up within 30 s: gone {gone}, proxy restored {restored}")
    return gone, restored


def kill(driver_url, program, rounds, spinners):
    wd = _window_module()
    cores = len(os.sched_getaffinity(0))
    results = {0: [], spinners: []}
    for number in range(1, rounds + 1):
        for load in sorted(results):
            gone, restored = kill_once(wd, driver_url, program, load)
            done = max(gone, restored)
            results[load].append(done)
            print(f"round {number}, {load} busy loops on {cores} cores: supervisor and core gone "
                  f"after {gone * 1000:.0f} ms, proxy restored after {restored * 1000:.0f} ms",
                  flush=True)
    for load, times in sorted(results.items()):
        print(f"kill -9 clean-up, {load} busy loops on {cores} cores: median "
              f"{statistics.median(times) * 1000:.0f} ms, slowest {max(times) * 1000:.0f} ms "
              f"over {len(times)} kills (goal <= 1000 ms loaded)", flush=True)
    window = signed_in_window(wd, driver_url, program)
    window.quit()


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "startup":
        startup(sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
    elif mode == "screens":
        screens(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    elif mode == "idle":
        idle(sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5]))
    elif mode == "kill":
        kill(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    else:
        raise SystemExit(__doc__)
