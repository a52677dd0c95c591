"""The window's start-up, memory and screens-at-rest figures under Xvfb (run by window_bench.sh).

    window_bench.py startup <probe> <client> <runs> <settle-seconds>
    window_bench.py screens <driver-url> <webdriver-client> <seconds> <probe> [reduced]
    window_bench.py idle <driver-url> <webdriver-client> <seconds> <settle-seconds> <probe>
    window_bench.py kill <driver-url> <webdriver-client> <rounds> <busy-loops>

startup: the bare probe, the probe with the client's web process settings (the floor the goals
stand against) and the client in turn, each from exec to its page's first answered call (each
prints "answered <CLOCK_MONOTONIC seconds>", or the library in $ZILVO_BENCH_FIRST_ANSWER, preloaded,
prints it for them), then the proportional set size and the anonymous memory of the program and
every process it started, after <settle-seconds>. Medians of <runs> runs each.
screens: the client driven through WebDriver to each screen; the CPU time of its processes while
the screen is shown and nothing happens but the screen's own animations, each beside its floor:
the probe with the client's settings showing a static page that makes the same visible changes.
The connected home screen is measured with traffic through the client's proxy, so its figures
move every second as the floor's do. "reduced" runs it all with the desktop's animations off
(prefers-reduced-motion). The memory of the connected home screen is shown beside the probe's.
idle: the client signed in and connected, its window hidden; after <settle-seconds>, the CPU and
wake-ups of each of its processes over <seconds>, beside the probe with its window hidden.
Context switches are counted per process with the kernel's counters, which a thread hands to the
one that started it when it ends: threads that end inside the window and involuntary switches
count; "wake-ups" (voluntary switches of the threads seen by polling) are shown beside them.
kill: the connected client killed with SIGKILL, <rounds> times without load and as many with
<busy-loops> busy processes on the CPUs the bench may use: the time until its supervisor and
core are gone and the desktop proxy is restored.
Processes are counted by process id, each reported with its role (ui: the program itself,
supervisor, web, network; the fake core is shown but not counted).
"""
import base64
import contextlib
import ctypes
import http.server
import json
import os
import select
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import zlib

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


def memory_kb(pid):
    """(proportional set size, anonymous memory) in kB. PSS shares library pages with every other
    process mapping them, so it moves with what else runs on the machine; anonymous memory is the
    process's own."""
    pss = anonymous = 0
    for line in (_read(f"/proc/{pid}/smaps_rollup") or b"").splitlines():
        if line.startswith(b"Pss:"):
            pss = int(line.split()[1])
        elif line.startswith(b"Anonymous:"):
            anonymous = int(line.split()[1])
    return pss, anonymous


def tree_memory(pid):
    """Every process of the tree: {pid: (role, PSS kB, anonymous kB)}."""
    return {p: (role_of(p, pid), *memory_kb(p)) for p in tree(pid)}


def memory_text(memory):
    pss = sum(m[1] for m in memory.values()) / 1024
    anonymous = sum(m[2] for m in memory.values()) / 1024
    return pss, anonymous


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


class SwitchCounter:
    """All context switches of a process from now on, voluntary and involuntary, of its threads and
    of every thread they start, those that end included (perf_event_open, a software counter per
    thread, inherited by the threads it starts). Unavailable (None) where the kernel refuses."""

    _ATTR_SIZE = 128
    _TYPE_SOFTWARE, _CONTEXT_SWITCHES, _INHERIT = 1, 3, 1 << 1
    _libc = ctypes.CDLL(None, use_errno=True)
    _SYSCALL = {"x86_64": 298, "aarch64": 241}.get(os.uname().machine)

    def __init__(self, pid):
        self.fds = []
        if self._SYSCALL is None:
            return
        attr = bytearray(self._ATTR_SIZE)
        struct.pack_into("IIQ", attr, 0, self._TYPE_SOFTWARE, self._ATTR_SIZE, self._CONTEXT_SWITCHES)
        struct.pack_into("Q", attr, 40, self._INHERIT)
        buffer = (ctypes.c_char * self._ATTR_SIZE).from_buffer(attr)
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            return
        for tid in tids:
            fd = self._libc.syscall(ctypes.c_long(self._SYSCALL), buffer, ctypes.c_long(int(tid)),
                                    ctypes.c_long(-1), ctypes.c_long(-1),
                                    ctypes.c_ulong(8))  # PERF_FLAG_FD_CLOEXEC
            if fd >= 0:
                self.fds.append(fd)
            elif ctypes.get_errno() != 3:  # not a thread that ended meanwhile: no counters here
                self.close()
                return
        self.start = self._sum()

    def _sum(self):
        return sum(struct.unpack("Q", os.read(fd, 8))[0] for fd in self.fds)

    def read(self):
        return None if not self.fds else self._sum() - self.start

    def close(self):
        for fd in self.fds:
            os.close(fd)
        self.fds = []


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
                                          "tasks0": {}, "tasks": {}, "born": not first,
                                          "switches": SwitchCounter(pid)}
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
        for proc in self.procs.values():
            proc["switches_seen"] = proc["switches"].read()
            proc["switches"].close()
        return self

    def figures(self):
        """Per process: role, % of a core, all switches/s (None where they cannot be counted),
        wake-ups/s and involuntary switches/s of the threads seen, threads started in the window,
        % of a core no seen thread accounts for."""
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
            switches = proc["switches_seen"]
            out.append({"pid": pid, "role": proc["role"], "cpu": cpu / self.seconds * 100,
                        "switches": None if switches is None else switches / self.seconds,
                        "wakeups": wakeups / self.seconds,
                        "involuntary": involuntary / self.seconds, "threads_started": started,
                        "unseen_cpu": max(0.0, cpu - seen_cpu) / self.seconds * 100})
        return out


def switches_of(figures):
    """All switches/s of the processes, or None when one of them could not be counted."""
    rates = [f["switches"] for f in figures]
    return None if any(r is None for r in rates) else sum(rates)


def rate_text(rate):
    return "n/a" if rate is None else f"{rate:.1f}"


def print_figures(label, figures, counted=lambda f: f["role"] != "core", floor=None):
    """The figures of a tree; with `floor` (the probe's figures) the floor's line beside them.
    Returns (% of a core, all switches/s or None)."""
    total = [f for f in figures if counted(f)]
    cpu = sum(f["cpu"] for f in total)
    switches = switches_of(total)
    wakeups = sum(f["wakeups"] for f in total)
    print(f"{label}: {cpu:.2f} % of one core, {rate_text(switches)} switches/s, "
          f"{wakeups:.1f} wake-ups/s", flush=True)
    for f in figures:
        note = "" if counted(f) else " (the fake core, not counted)"
        print(f"  {f['role']:<10} pid {f['pid']:<7} {f['cpu']:6.2f} %  {rate_text(f['switches']):>6}"
              f" switches/s  {f['wakeups']:6.1f} wake-ups/s  {f['involuntary']:5.1f} involuntary/s"
              f"  threads started {f['threads_started']}  unseen threads {f['unseen_cpu']:.2f} %"
              f"{note}", flush=True)
    if floor is not None:
        floor_cpu = sum(f["cpu"] for f in floor)
        parts = ", ".join(f"{f['role']} {f['cpu']:.2f} %" for f in floor)
        print(f"  floor: the probe {floor_cpu:.2f} % of one core, {rate_text(switches_of(floor))}"
              f" switches/s ({parts})", flush=True)
    return cpu, switches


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


def preloaded():
    """The environment that makes a program print when it first answers its page."""
    env = dict(os.environ)
    library = os.environ.get("ZILVO_BENCH_FIRST_ANSWER")
    if library:
        env["LD_PRELOAD"] = library
    return env


def start_program(command, limit=60):
    """A program started on its own session, and the time its page's first call was answered
    (seconds from exec), or (child, None) when that does not come within `limit` seconds."""
    started = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             start_new_session=True, env=preloaded())
    answered = answered_at(child, limit)
    return child, None if answered is None else answered - started


def one_start(command, settle, attempts=3):
    for _ in range(attempts):
        child, seconds = start_program(command)
        if seconds is not None:
            break
        # A start that never shows its page (WebKit's web process failing to come up on a
        # loaded machine) is measured again.
        print(f"{os.path.basename(command[0])}: no answer within 60 s, started again", flush=True)
        stop(child, tree(child.pid))
    else:
        raise SystemExit(f"{command[0]} never answered its page")
    time.sleep(settle)
    memory = tree_memory(child.pid)
    stop(child, list(memory))
    return seconds, memory


def startup(probe, client, runs, settle):
    programs = (("probe", [probe]), ("probe with the client's settings", [probe, "--client-settings"]),
                ("client", [client]))
    results = {label: [] for label, _ in programs}
    for index in range(runs):
        for label, command in programs:
            seconds, memory = one_start(command, settle)
            pss, anonymous = memory_text(memory)
            parts = ", ".join(f"{role} {p / 1024:.1f}/{a / 1024:.1f}"
                              for _, (role, p, a) in sorted(memory.items()))
            print(f"run {index + 1} {label}: answered after {seconds * 1000:.0f} ms, "
                  f"PSS {pss:.1f} MB, anonymous {anonymous:.1f} MB (PSS/anonymous: {parts})",
                  flush=True)
            results[label].append((seconds, pss, anonymous))
    med = {k: [statistics.median(run[i] for run in v) for i in range(3)] for k, v in results.items()}
    (bs, bp, ba), (fs, fp, fa), (cs, cp, ca) = (med[label] for label, _ in programs)
    print(f"start-up median: client {cs * 1000:.0f} ms, probe with the client's settings "
          f"{fs * 1000:.0f} ms, ratio {cs / fs:.2f} (goal <= 1.10); bare probe {bs * 1000:.0f} ms, "
          f"ratio {cs / bs:.2f}")
    print(f"memory median: client PSS {cp:.1f} MB, anonymous {ca:.1f} MB; probe with the client's "
          f"settings PSS {fp:.1f} MB, anonymous {fa:.1f} MB; over it PSS {cp - fp:+.1f} MB "
          f"(goal <= 30), anonymous {ca - fa:+.1f} MB; over the bare probe PSS {cp - bp:+.1f} MB, "
          f"anonymous {ca - ba:+.1f} MB")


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


# --- the floors: the probe showing a static page that makes a screen's visible changes ------

_PULSE = """
// As the page steps its pulses: `steps` levels up over the first half of the period and back
// down over the second, one timer per change of level.
function pulse(periodMs, steps, delayMs, apply) {
  const slotMs = periodMs / (2 * steps), origin = performance.now() + delayMs;
  const tick = () => {
    const now = performance.now();
    const slot = now < origin ? 0 : Math.floor(((now - origin) % periodMs) / slotMs);
    apply(now < origin ? 0 : (slot < steps ? slot : 2 * steps - 1 - slot) / (steps - 1));
    const next = now < origin ? origin : origin + (Math.floor((now - origin) / slotMs) + 1) * slotMs;
    setTimeout(tick, Math.max(1, next - now));
  };
  tick();
}
"""

_HEAD = ("<!doctype html><meta charset=utf-8><style>html,body{margin:0;height:100%;overflow:hidden;"
         "background:linear-gradient(160deg,#0b2232,#040d14);color:#e6f6ff;"
         "font:14px sans-serif}</style>")
_READY = "<script>window.webkit.messageHandlers.probe.postMessage('ping')</script>"


def _qr_modules():
    """A fixed pattern of a QR code's size (33 modules) as SVG rectangles."""
    cells, state = [], 12345
    for y in range(33):
        for x in range(33):
            state = (state * 1103515245 + 12345) % (1 << 31)
            if (state >> 16) & 1:
                cells.append(f"<rect x='{x}' y='{y}' width='1' height='1'/>")
    return "".join(cells)


def _picture(size=320):
    """A raster picture as the page's are (a PNG data URL): a disc of soft colour on clear."""
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            dx, dy = (x - size / 2) / (size / 2), (y - size / 2) / (size / 2)
            inside = dx * dx + dy * dy <= 0.9
            row += bytes((104, 228 - y // 3, 237, 255 if inside else 0))
        rows.append(bytes(row))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))
    return "data:image/png;base64," + base64.b64encode(png).decode()


def floor_page(kind, reduced):
    """The floor of a screen: 'static', 'code' (a focused field), 'qr' (the live QR code: its
    once-a-second countdown and, with motion, the stepped corner pulse), 'home' (three figures,
    two sparklines and the seconds ring, changed once a second) or 'about' (the two stepped
    floating pictures)."""
    if kind == "static":
        return _HEAD + "<h1 style='margin:40px'>ZILVO VPN</h1>" + _READY
    if kind == "code":
        return (_HEAD + "<input autofocus style='margin:300px 520px;width:240px;height:44px;"
                "font-size:22px'>" + _READY)
    if kind == "qr":
        corners = "".join(
            f"<i id=c{n} style='position:absolute;{v}:-6px;{h}:-6px;width:18px;height:18px;"
            f"border:3px solid #68e4ed;opacity:.5'></i>"
            for n, (v, h) in enumerate((("top", "left"), ("top", "right"), ("bottom", "left"),
                                        ("bottom", "right"))))
        script = "" if reduced else (
            "pulse(3500, 3, 0, l => { for (let n = 0; n < 4; n++) "
            "document.getElementById('c' + n).style.opacity = 0.4 + 0.6 * l; });")
        return (_HEAD + "<div style='position:absolute;left:542px;top:190px;width:196px;"
                "height:196px;background:#fff'><svg viewBox='0 0 33 33' width=196 height=196>"
                + _qr_modules() + "</svg>" + corners + "</div><div id=count style='position:"
                "absolute;left:540px;top:410px;width:200px;height:20px;contain:strict;"
                "text-align:center'>4:59</div><script>" + _PULSE + script +
                "let left = 299; setInterval(() => { left = (left + 299) % 300; count.textContent ="
                " Math.floor(left / 60) + ':' + String(left % 60).padStart(2, '0'); }, 1000);"
                "</script>" + _READY)
    if kind == "home":
        cell = ("position:relative;contain:strict;height:76px;padding:10px 14px 28px;"
                "box-sizing:border-box;overflow:hidden")
        # Faint by their colours, as the page's are: an opacity would paint each in a layer.
        spark = ("<svg viewBox='0 0 100 22' preserveAspectRatio=none style='position:absolute;"
                 "left:0;bottom:0;width:100%;height:24px'><polyline id=s{n} fill=none "
                 "stroke='rgba(104,228,237,.7)' stroke-width=1.5 points=''/></svg>")
        clock = ("<svg viewBox='0 0 32 32' style='position:absolute;right:10px;bottom:8px;"
                 "width:32px;height:32px'><circle cx=16 cy=16 r=13 fill=none "
                 "stroke='rgba(117,232,244,.56)' stroke-width=3 stroke-dasharray=81.7 id=ring "
                 "transform='rotate(-90 16 16)'/></svg>")
        cells = "".join(
            f"<div style='{cell}'><div style='font-size:12px;opacity:.7'>{label}</div>"
            f"<div id=v{n} style='font-size:19px;font-weight:700'>0</div>{extra}</div>"
            for n, (label, extra) in enumerate((("Speed", spark.format(n=0)),
                                                ("Traffic", spark.format(n=1)),
                                                ("Time", clock))))
        return (_HEAD + "<div style='position:absolute;left:24px;right:24px;bottom:24px;"
                "display:grid;grid-template-columns:repeat(3,minmax(0,1fr));border:1px solid "
                "#2a4b60;border-radius:15px;background:rgba(7,22,33,.86)'>" + cells + "</div>"
                "<script>const series = [[], []]; let second = 0; setInterval(() => { second++;"
                " for (let n = 0; n < 2; n++) { series[n].push(11 + 9 * Math.sin(second / (3 + n)));"
                " if (series[n].length > 30) series[n].shift(); document.getElementById('s' + n)"
                ".setAttribute('points', series[n].map((v, i) => (i * 100 / 29) + ',' + v)"
                ".join(' ')); document.getElementById('v' + n).textContent = (second * (n + 1.7))"
                ".toFixed(1) + ' MB'; } v2.textContent = new Date(second * 1000).toISOString()"
                ".substr(11, 8); ring.setAttribute('stroke-dashoffset', 81.7 * (second % 60) / 60);"
                " }, 1000);</script>" + _READY)
    if kind == "about":
        art = _picture()
        script = "" if reduced else (
            "const float = (img, turnFrom) => l => { img.style.translate = '0 ' + (-6 * l) + 'px';"
            " img.style.rotate = (turnFrom + (-5 - turnFrom) * l) + 'deg'; };"
            "pulse(7000, 4, 0, float(letter, -8)); pulse(6200, 4, 1700, float(mascot, 0));")
        return (_HEAD + "<div style='contain:strict;position:absolute;top:0;right:0;bottom:0;"
                f"width:49%'><img id=letter src=\"{art}\" style='position:absolute;left:0;"
                "top:-8%;width:93%;height:105%;opacity:.8;rotate:-8deg;object-fit:contain'>"
                f"<img id=mascot src=\"{art}\" style='position:absolute;right:2%;top:6%;"
                "width:77%;height:130%;object-fit:contain'></div><script>" + _PULSE + script +
                "</script>" + _READY)
    raise ValueError(kind)


class Floors:
    """Each floor measured once per run, by the probe with the client's settings."""

    def __init__(self, probe, seconds, reduced):
        self.probe, self.seconds, self.reduced = probe, seconds, reduced
        self.pages = tempfile.mkdtemp(prefix="zilvo-floors-")
        self.measured = {}

    def measure(self, kind, hidden=False):
        """The probe's figures on the floor `kind`, and its memory."""
        key = (kind, hidden)
        if key not in self.measured:
            page = os.path.join(self.pages, f"{kind}.html")
            with open(page, "w") as f:
                f.write(floor_page(kind, self.reduced))
            command = [self.probe, "--client-settings"] + (["--hidden"] if hidden else []) + [page]
            child, seconds = start_program(command)
            try:
                if seconds is None:
                    raise SystemExit(f"the probe never answered its page ({kind})")
                figures = at_rest(child.pid, self.seconds)
                self.measured[key] = figures, tree_memory(child.pid)
            finally:
                stop(child, tree(child.pid))
        return self.measured[key]


@contextlib.contextmanager
def traffic_through_proxy(period=0.4, size=200_000):
    """Traffic through the client's local proxy while the block runs, as a user's browsing makes
    it: the session figures and both sparklines move every second, as on the home floor."""
    body = b"x" * size

    class Answer(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    through = urllib.request.build_opener(urllib.request.ProxyHandler({"http": "http://127.0.0.1:2080"}))
    done = threading.Event()
    failures = []

    def fetch():
        while not done.wait(period):
            try:
                through.open(f"http://127.0.0.1:{server.server_address[1]}/", timeout=5).read()
            except OSError as error:
                failures.append(error)

    fetcher = threading.Thread(target=fetch, daemon=True)
    fetcher.start()
    try:
        yield
    finally:
        done.set()
        fetcher.join()
        server.shutdown()
        server.server_close()
    if failures:
        print(f"   ({len(failures)} fetches through the proxy failed: {failures[-1]})", flush=True)


# The floor of each screen the client is measured on.
SCREEN_FLOORS = {"sign-in, live QR code": "qr", "sign-in, code entry": "code",
                 "home, disconnected": "static", "home, connected": "home",
                 "profile (connected)": "static", "settings (connected)": "static",
                 "about (connected)": "about"}


def desktop_without_animations():
    """The desktop's animations off, as GTK reads it at start; WebKitGTK's pages then match
    prefers-reduced-motion: reduce."""
    folder = os.path.join(os.environ["HOME"], ".config", "gtk-3.0")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "settings.ini"), "w") as f:
        f.write("[Settings]\ngtk-enable-animations=false\n")


def screens(driver_url, program, seconds, probe, reduced=False):
    if reduced:
        desktop_without_animations()
    floors = Floors(probe, seconds, reduced)
    d = Driver(driver_url, program)
    pid = client_pid(program)
    figures = []
    motion = "reduced motion" if reduced else "full motion"
    matched = d.script("return matchMedia('(prefers-reduced-motion: reduce)').matches")
    print(f"-- {motion}: the page matches prefers-reduced-motion: reduce: {matched}", flush=True)
    if bool(matched) != reduced:
        print("   (the desktop's setting did not reach the page: these are not the figures asked for)",
              flush=True)

    def measure(label):
        mine = at_rest(pid, seconds)
        floor, _ = floors.measure(SCREEN_FLOORS[label])
        share, _ = print_figures(f"{label}, {motion}", mine, floor=floor)
        figures.append((label, share, sum(f["cpu"] for f in floor)))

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
    with traffic_through_proxy():
        measure("home, connected")
    # After sign-in, connected: the client's memory beside the probe's on the home floor.
    cpss, canon = memory_text(tree_memory(pid))
    ppss, panon = memory_text(floors.measure("home")[1])
    print(f"memory, home connected, {motion}: client PSS {cpss:.1f} MB, anonymous {canon:.1f} MB;"
          f" probe with the client's settings PSS {ppss:.1f} MB, anonymous {panon:.1f} MB; over it"
          f" PSS {cpss - ppss:+.1f} MB, anonymous {canon - panon:+.1f} MB", flush=True)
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
    # The next run's client must not find this one still holding the single-instance guard.
    wait_gone([pid])
    if os.path.exists(f"/proc/{pid}"):
        os.kill(pid, signal.SIGKILL)
    print(f"screens at rest, {motion}, each beside its floor (% of one core):")
    for label, share, floor in figures:
        print(f"  {label:<24} {share:6.2f}   floor {floor:5.2f}   over it {share - floor:+6.2f}")
    worst = max(share for _, share, _ in figures)
    print(f"screens at rest, {motion}: worst {worst:.2f} % of one core (goal <= 2 on every screen)")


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


def idle(driver_url, program, seconds, settle, probe):
    """Connected, window hidden: every process of the client, by process id, beside the probe
    with its window hidden on a static page."""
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
    floor, _ = Floors(probe, seconds, False).measure("static", hidden=True)
    cpu, switches = print_figures("idle, connected, window hidden", figures, floor=floor)
    page = [f for f in figures if f["role"] in ("web", "network")]
    floor_page = [f for f in floor if f["role"] in ("web", "network")]
    print(f"idle: all {cpu:.2f} % of one core and {rate_text(switches)} switches/s, ended threads "
          f"and involuntary switches included (goal <= 0.3 % and <= 8/s); the page's processes "
          f"{rate_text(switches_of(page))} switches/s (goal <= 1/s), "
          f"{sum(f['wakeups'] for f in page):.1f} wake-ups/s of the threads seen; floor, the "
          f"hidden probe: {sum(f['cpu'] for f in floor):.2f} %, {rate_text(switches_of(floor))} "
          f"switches/s, its page's processes {rate_text(switches_of(floor_page))}/s", flush=True)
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
        screens(sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5],
                sys.argv[6:7] == ["reduced"])
    elif mode == "idle":
        idle(sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5]), sys.argv[6])
    elif mode == "kill":
        kill(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    else:
        raise SystemExit(__doc__)
