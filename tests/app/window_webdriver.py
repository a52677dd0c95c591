"""The window test's steps through the W3C WebDriver protocol (standard library only).

    window_webdriver.py <driver-url> <program> <work-folder> <service-port>
"""
import json
import re
import socket
import ssl
import sys
import time
import urllib.request

driver, program, work, service_port = sys.argv[1:5]
# Bounds only, so a broken run ends; on a busy machine the steps may take long.
LIMIT = 120


def call(method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(driver + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=LIMIT) as answer:
            return json.load(answer)["value"]
    except urllib.error.HTTPError as error:
        raise RuntimeError(f"{method} {path}: {error.read().decode(errors='replace')}")


def wait_for(what, check):
    deadline = time.monotonic() + LIMIT
    while True:
        try:
            value = check()
            if value:
                return value
        except RuntimeError:
            pass
        if time.monotonic() > deadline:
            try:
                shown = script("return document.body.innerText.slice(0, 300)")
                shown += "\n" + json.dumps(invoke("vpn_get_status", {}), ensure_ascii=False)
            except (RuntimeError, NameError):
                shown = "?"
            raise SystemExit(f"timed out waiting for {what}; the page shows:\n{shown}")
        time.sleep(0.2)


def step(text):
    print(f"step: {text}", flush=True)


for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", int(driver.rsplit(":", 1)[1])), 1).close()
        break
    except OSError:
        time.sleep(0.1)

session = call("POST", "/session", {"capabilities": {"alwaysMatch": {
    "webkitgtk:browserOptions": {"binary": program, "args": []}}}})["sessionId"]
base = f"/session/{session}"
# Every failure to find something is retried until the bound.
call("POST", base + "/timeouts", {"implicit": 0, "script": LIMIT * 1000})


def find(css):
    found = call("POST", base + "/element", {"using": "css selector", "value": css})
    return next(iter(found.values()))


def text_of(css):
    return call("GET", f"{base}/element/{find(css)}/text")


def click(css):
    # Until it takes: an animation may still cover the control.
    wait_for(f"a click on {css}",
             lambda: call("POST", f"{base}/element/{find(css)}/click", {}) or True)


def script(source, *args):
    return call("POST", base + "/execute/sync", {"script": source, "args": list(args)})


step("the embedded page is loaded")
wait_for("the page", lambda: call("GET", base + "/url").startswith("zilvo"))
wait_for("the sign-in screen", lambda: find('[aria-label="Вход в ZILVO VPN"]'))

step("sign in with a six-digit code")
click(".access-shortcuts .access-shortcut:nth-of-type(2)")
code_input = wait_for("the code field",
                      lambda: find('input[aria-label="Шестизначный код доступа"]'))
wait_for("the typed code", lambda: (call("POST", f"{base}/element/{code_input}/value",
                                         {"text": "246810"}), True))
click("form.access-code-form button[type=submit]")

def invoke(command, args):
    return call("POST", base + "/execute/async", {
        "script": "const done = arguments[2]; window.__ZILVO__.invoke(arguments[0], arguments[1])"
                  ".then(v => done({ok: v}), e => done({error: String(e)}));",
        "args": [command, args]})


step("connect in proxy mode")
power = 'button.zilvo-home-power'
wait_for("the home screen", lambda: find(power))
mode = invoke("settings_get", {})["ok"]["connectionMode"]
assert mode == "proxy", mode
wait_for("a connect button", lambda: text_of(".zilvo-home-connection-text") is not None
         and "Подключить VPN" == call("GET", f"{base}/element/{find(power)}/attribute/aria-label"))
click(power)
status = ".zilvo-home-connection-text"
wait_for("Connected", lambda: text_of(status) == "Подключено"
         and call("GET", f"{base}/element/{find(power)}/attribute/aria-label") == "Отключить VPN")
print("status:", text_of(status), flush=True)

step("a latency figure")
# The route line ends with " · <n> мс" once the latency sampler has measured.
def latency_shown():
    route = script("const e = document.querySelector('.zilvo-home-route');"
                   "return e ? e.textContent : ''")
    return re.search(r"·\s*\d+\s*мс", route)


print("latency:", wait_for("a latency figure", latency_shown).group(0), flush=True)

step("traffic figures move")
# Traffic through the local proxy, as a browser using the desktop proxy would send it.
context = ssl.create_default_context(cafile=f"{work}/ca.pem")


def through_proxy():
    proxy = socket.create_connection(("127.0.0.1", 2080), 10)
    proxy.sendall(b"CONNECT app.zilvo.example:443 HTTP/1.1\r\nHost: app.zilvo.example:443\r\n\r\n")
    head = proxy.recv(4096)
    if b" 200" not in head.split(b"\r\n", 1)[0]:
        proxy.close()
        return
    tls = context.wrap_socket(proxy, server_hostname="app.zilvo.example")
    tls.sendall(b"GET /api/ping HTTP/1.1\r\nHost: app.zilvo.example\r\nConnection: close\r\n\r\n")
    while tls.recv(65536):
        pass
    tls.close()


def session_total():
    values = script("return Array.from(document.querySelectorAll('.zilvo-session-value'))"
                    ".map(e => e.textContent)")
    return values[1] if len(values) > 1 else "—"


first = wait_for("a traffic figure", lambda: session_total() != "—" and session_total())
print("traffic:", first, flush=True)


def moved():
    through_proxy()
    now = session_total()
    return now != first and now


print("traffic now:", wait_for("the traffic figure to move", moved), flush=True)

step("disconnect")
click(power)
wait_for("Disconnected", lambda: text_of(status) == "Отключено"
         and call("GET", f"{base}/element/{find(power)}/attribute/aria-label") == "Подключить VPN")
print("status:", text_of(status), flush=True)

step("quit")
# The page has no quit control of its own; it asks the shell as the tray's quit does.
try:
    script("window.__ZILVO__.invoke('app_quit', {}); return true;")
except (RuntimeError, OSError):
    pass  # the window may be gone before the answer
# No session delete: the program must end by itself, which the caller checks.
print("done", flush=True)
