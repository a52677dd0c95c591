"""The real window driven through the W3C WebDriver protocol (standard library only), and what the
whole-window tests share: the user's steps on the page, the program's processes in /proc."""
import json
import os
import re
import socket
import ssl
import subprocess
import time
import urllib.error
import urllib.request

# Bounds only, so a broken run ends; on a busy machine the steps may take long.
LIMIT = 120

STATUS = ".zilvo-home-connection-text"
POWER = "button.zilvo-home-power"
SUPERVISOR_SWITCH = "--zilvo-core-supervisor"
SUPERVISOR_PROGRAM = "zilvo-vpn-supervisor"


def step(text):
    print(f"step: {text}", flush=True)


class Window:
    """One WebDriver session: the program started by the driver with its page loaded."""

    def __init__(self, driver, program):
        self.driver = driver
        port = int(driver.rsplit(":", 1)[1])
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                break
            except OSError:
                time.sleep(0.1)
        self.session = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": program, "args": []}}}})["sessionId"]
        self.base = f"/session/{self.session}"
        # Every failure to find something is retried until the bound.
        self.call("POST", self.base + "/timeouts", {"implicit": 0, "script": LIMIT * 1000})
        self.wait_for("the page", lambda: self.call("GET", self.base + "/url").startswith("zilvo"))

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.driver + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=LIMIT) as answer:
                return json.load(answer)["value"]
        except urllib.error.HTTPError as error:
            raise RuntimeError(f"{method} {path}: {error.read().decode(errors='replace')}")

    def wait_for(self, what, check):
        deadline = time.monotonic() + LIMIT
        last = None
        while True:
            try:
                value = check()
                if value:
                    return value
            except RuntimeError as error:
                last = error
            if time.monotonic() > deadline:
                try:
                    shown = self.script("return document.body.innerText.slice(0, 300)")
                    shown += "\n" + json.dumps(self.invoke("vpn_get_status"), ensure_ascii=False)
                except (RuntimeError, OSError, AttributeError):
                    shown = "?"
                raise SystemExit(f"timed out waiting for {what} (last: {last}); "
                                 f"the page shows:\n{shown}")
            time.sleep(0.2)

    def find(self, css):
        found = self.call("POST", self.base + "/element", {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def text_of(self, css):
        return self.call("GET", f"{self.base}/element/{self.find(css)}/text")

    def attribute(self, css, name):
        return self.call("GET", f"{self.base}/element/{self.find(css)}/attribute/{name}")

    def click(self, css):
        # Until it takes: an animation may still cover the control.
        self.wait_for(f"a click on {css}", lambda: self.call(
            "POST", f"{self.base}/element/{self.find(css)}/click", {}) or True)

    def script(self, source, *args):
        return self.call("POST", self.base + "/execute/sync", {"script": source, "args": list(args)})

    def invoke(self, command, args=None):
        """A page command through the page's own bridge: {"ok": value} or {"error": text}."""
        return self.call("POST", self.base + "/execute/async", {
            "script": "const done = arguments[2]; window.__ZILVO__.invoke(arguments[0], arguments[1])"
                      ".then(v => done({ok: v}), e => done({error: String(e)}));",
            "args": [command, args or {}]})

    def status(self):
        return self.invoke("vpn_get_status")["ok"]["status"]

    # --- the user's steps ------------------------------------------------------------------------

    def sign_in(self, code):
        self.wait_for("the sign-in screen", lambda: self.find('[aria-label="Вход в ZILVO VPN"]'))
        self.click(".access-shortcuts .access-shortcut:nth-of-type(2)")
        field = self.wait_for("the code field",
                              lambda: self.find('input[aria-label="Шестизначный код доступа"]'))
        self.wait_for("the typed code", lambda: (self.call(
            "POST", f"{self.base}/element/{field}/value", {"text": code}), True))
        self.click("form.access-code-form button[type=submit]")
        self.wait_home()

    def wait_home(self):
        self.wait_for("the home screen", lambda: self.find(POWER))

    def power_label(self):
        return self.attribute(POWER, "aria-label")

    def connect(self):
        self.wait_home()
        mode = self.invoke("settings_get")["ok"]["connectionMode"]
        assert mode == "proxy", mode
        self.wait_for("a connect button", lambda: self.text_of(STATUS) is not None
                      and self.power_label() == "Подключить VPN")
        self.click(POWER)
        self.wait_connected()

    def wait_connected(self):
        self.wait_for("Connected", lambda: self.text_of(STATUS) == "Подключено"
                      and self.power_label() == "Отключить VPN")

    def disconnect(self):
        self.click(POWER)
        self.wait_for("Disconnected", lambda: self.text_of(STATUS) == "Отключено"
                      and self.power_label() == "Подключить VPN")

    def latency_figure(self):
        # The route line ends with " · <n> мс" once the latency sampler has measured.
        def shown():
            route = self.script("const e = document.querySelector('.zilvo-home-route');"
                                "return e ? e.textContent : ''")
            return re.search(r"·\s*\d+\s*мс", route)
        return self.wait_for("a latency figure", shown).group(0)

    def session_total(self):
        values = self.script("return Array.from(document.querySelectorAll('.zilvo-session-value'))"
                             ".map(e => e.textContent)")
        return values[1] if len(values) > 1 else "—"

    def record_statuses(self):
        """From now on every published status is kept in the page, for statuses(). Returns once
        the listener is in place: the shell takes it in with a reply of its own, which a busy
        machine may hold back past the next published status."""
        heard = self.call("POST", self.base + "/execute/async", {
            "script": "const done = arguments[0]; window.__statuses = [];"
                      "if (!window.__statusesHeard) window.__statusesHeard ="
                      " window.__ZILVO__.listen('zilvo://core-event', e => {"
                      " if (e.type === 'runtime.snapshot') window.__statuses.push(e.state.status); });"
                      "window.__statusesHeard.then(() => done(true), e => done(String(e)));",
            "args": []})
        if heard is not True:
            raise SystemExit(f"FAILED: the page's listener for statuses was refused: {heard}")

    def statuses(self):
        return self.script("return window.__statuses || []")

    def start_flood(self, command, count):
        """Keeps `count` calls of `command` in flight from a script of the page, each posted again
        as soon as it settles (a refused one after a pause), until end_flood(). Returns once the
        shell has refused one: every shared place is then taken."""
        self.script("""
const [command, count] = arguments;
const flood = window.__flood = { stop: false, outstanding: 0, answered: 0, refused: {} };
const post = () => {
  if (flood.stop) return;
  ++flood.outstanding;
  window.__ZILVO__.invoke(command, {}).then(() => {
    --flood.outstanding; ++flood.answered; post();
  }, (error) => {
    --flood.outstanding;
    flood.refused[String(error)] = (flood.refused[String(error)] || 0) + 1;
    setTimeout(post, 100);
  });
};
for (let i = 0; i < count; ++i) post();
return true;""", command, count)
        return self.wait_for("the flood to fill every place",
                             lambda: self.flood_state()["refused"] and self.flood_state())

    def flood_state(self):
        return self.script("return window.__flood")

    def end_flood(self):
        """No call of the flood is posted again; returns its state once every one has settled."""
        self.script("window.__flood.stop = true; return true")
        return self.wait_for("the flood to settle",
                             lambda: self.flood_state()["outstanding"] == 0 and self.flood_state())

    def quit(self):
        # The page has no quit control of its own; it asks the shell as the tray's quit does.
        try:
            self.script("window.__ZILVO__.invoke('app_quit', {}); return true;")
        except (RuntimeError, OSError):
            pass  # the window may be gone before the answer

    def forget(self):
        """Ends the driver's session of a program that is already gone."""
        try:
            self.call("DELETE", self.base)
        except (RuntimeError, OSError):
            pass


def through_proxy(ca_file, service_port):
    """One HTTPS request to the substitute service on loopback through the local proxy, as a
    browser using the desktop proxy sends it; a RuntimeError says why it did not get through."""
    context = ssl.create_default_context(cafile=ca_file)
    target = f"127.0.0.1:{service_port}".encode()
    try:
        with socket.create_connection(("127.0.0.1", 2080), 10) as proxy:
            proxy.sendall(b"CONNECT " + target + b" HTTP/1.1\r\nHost: " + target + b"\r\n\r\n")
            head = proxy.recv(4096)
            if b" 200" not in head.split(b"\r\n", 1)[0]:
                raise RuntimeError(f"the local proxy answered {head[:80]!r}")
            with context.wrap_socket(proxy, server_hostname="app.zilvo.example") as tls:
                tls.sendall(b"GET /api/ping HTTP/1.1\r\nHost: app.zilvo.example\r\n"
                            b"Connection: close\r\n\r\n")
                answer = b""
                while chunk := tls.recv(65536):
                    answer += chunk
    except OSError as error:
        raise RuntimeError(f"through the local proxy: {error!r}") from error
    if not answer.startswith(b"HTTP/1.1 "):
        raise RuntimeError(f"the service answered {answer[:80]!r}")
    return True


# --- the program's processes ---------------------------------------------------------------------

def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def _running(stat):
    return stat is not None and stat.rsplit(b")", 1)[1].split()[0] not in (b"Z", b"X")


def alive(pid):
    """Running, not merely a zombie waiting for its parent. A process whose first thread has
    ended is shown as a zombie while its other threads still die, and until the last of them has
    gone its descriptors (the instance guard among them) stay open: every thread counts."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return _running(_read(f"/proc/{pid}/stat"))
    return any(_running(_read(f"/proc/{pid}/task/{task}/stat")) for task in tasks)


def processes(home, program, core=None):
    """This session's processes by role: "client", "supervisor", "core" (lists of pids)."""
    program = os.path.realpath(program)
    # On Linux the supervisor is a program of its own beside the client.
    supervisor = os.path.join(os.path.dirname(program), SUPERVISOR_PROGRAM)
    core = os.path.realpath(core) if core else None
    found = {"client": [], "supervisor": [], "core": []}
    marker = f"HOME={home}".encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        if exe not in (program, supervisor, core) or not alive(entry):
            continue
        environ = _read(f"/proc/{entry}/environ") or b""
        if marker not in environ.split(b"\0"):
            continue
        args = (_read(f"/proc/{entry}/cmdline") or b"").split(b"\0")
        if exe == core:
            found["core"].append(int(entry))
        elif SUPERVISOR_SWITCH.encode() in args:
            found["supervisor"].append(int(entry))
        else:
            found["client"].append(int(entry))
    return found


def one(found, role):
    pids = found[role]
    if len(pids) != 1:
        raise SystemExit(f"FAILED: expected one {role}, found {pids}")
    return pids[0]


def wait_gone(pids, bound):
    """Seconds until every pid has ended, or None when one still runs after `bound` seconds."""
    start = time.monotonic()
    while any(alive(pid) for pid in pids):
        if time.monotonic() - start > bound:
            return None
        time.sleep(0.005)
    return time.monotonic() - start


INSTANCE_GUARD = "@Global\\ZILVO VPN Desktop"


def wait_instance_free(bound):
    """Seconds until no socket of this network holds the program's instance guard, or None. A
    program that has ended frees it; only then may the next one start."""
    start = time.monotonic()
    while True:
        table = (_read("/proc/net/unix") or b"").decode(errors="replace").splitlines()
        if not any(line.endswith(" " + INSTANCE_GUARD) for line in table):
            return time.monotonic() - start
        if time.monotonic() - start > bound:
            return None
        time.sleep(0.02)


def desktop_proxy():
    """Every key of the desktop proxy schema and its children, as gsettings prints them."""
    listed = subprocess.run(["gsettings", "list-recursively", "org.gnome.system.proxy"],
                            check=True, capture_output=True, text=True).stdout
    return sorted(listed.splitlines())


def get(schema, key):
    """One key of the desktop's settings, as gsettings prints it."""
    return subprocess.run(["gsettings", "get", schema, key], check=True, capture_output=True,
                          text=True).stdout.strip()
