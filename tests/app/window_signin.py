"""The steps of window_signin_test.sh: a sign-in held from an earlier start that the client could
not restore (no network then, no cached profile), and the user signing in anew.

    window_signin.py <driver-url> <program> <work-folder> <service-port>
"""
import json
import os
import socket
import ssl
import sys
import time

from zilvo_webdriver import Window, processes, step, wait_gone, wait_instance_free

driver, program, work, service_port = sys.argv[1:5]
home = os.path.join(work, "home")
data = os.path.join(home, ".config", "ZILVO VPN")
offline = os.path.join(work, "offline")
tokens = json.load(open(os.path.join(work, "tokens.json")))
SIGN_IN = '[aria-label="Вход в ZILVO VPN"]'


def service_reachable():
    try:
        socket.create_connection(("127.0.0.1", int(service_port)), 1).close()
        return True
    except OSError:
        return False


def wait(what, check, bound=120):
    deadline = time.monotonic() + bound
    while not check():
        if time.monotonic() > deadline:
            raise SystemExit(f"FAILED: timed out waiting for {what}")
        time.sleep(0.1)


def quit_and_wait(window):
    clients = processes(home, program)["client"]
    window.quit()
    if not clients or wait_gone(clients, 60) is None or wait_instance_free(60) is None:
        raise SystemExit("FAILED: the program is still running after the quit")
    window.forget()


def start_unrestored():
    """A new start of the program with the sign-in held but neither the service in reach nor a
    cached profile: the sign-in screen shows. Then the service comes back."""
    cache = os.path.join(data, "desktop-next-profile-cache.json")
    if os.path.exists(cache):
        os.remove(cache)
    open(offline, "w").close()
    wait("the service out of reach", lambda: not service_reachable())
    window = Window(driver, program)
    window.wait_for("the sign-in screen", lambda: window.find(SIGN_IN))
    if window.invoke("account_has_session").get("ok") is not True:
        raise SystemExit("FAILED: the earlier sign-in is not held")
    os.remove(offline)
    wait("the service in reach again", service_reachable)
    return window


def shown_account(window):
    window.click('nav button[aria-label="Профиль"]')
    return window.wait_for("the profile screen", lambda: window.script(
        "const t = document.body.innerText; return t.includes('Подписка, устройства') ? t : ''"))


def revoked(token):
    """Whether the service was asked to revoke this sign-in."""
    with open(os.path.join(work, "requests.jsonl")) as lines:
        for line in lines:
            request = json.loads(line)
            headers = {name.lower(): value for name, value in request["headers"]}
            if (request["target"] == "/api/app/auth/desktop/session"
                    and "revoke" in request["body"]
                    and headers.get("authorization") == "Bearer " + token):
                return True
    return False


def revoke_at_the_service(token):
    """Ends a sign-in at the service, as a sign-out on another computer would."""
    context = ssl.create_default_context(cafile=os.path.join(work, "ca.pem"))
    body = b'{"action":"revoke"}'
    with context.wrap_socket(socket.create_connection(("127.0.0.1", int(service_port)), 10),
                             server_hostname="app.zilvo.example") as tls:
        tls.sendall(b"POST /api/app/auth/desktop/session HTTP/1.1\r\nHost: app.zilvo.example\r\n"
                    b"Authorization: Bearer " + token.encode() + b"\r\n"
                    b"Content-Type: application/json\r\nContent-Length: "
                    + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
        answer = tls.recv(4096)
    if b" 204" not in answer.split(b"\r\n", 1)[0]:
        raise SystemExit(f"FAILED: the service did not revoke: {answer[:80]!r}")


step("account A signs in")
window = Window(driver, program)
window.sign_in("111111")
quit_and_wait(window)

step("held but not restored, account B signs in: the window shows account B")
window = start_unrestored()
window.sign_in("222222")
shown = shown_account(window)
if "Аккаунт Б" not in shown or "Аккаунт А" in shown:
    raise SystemExit(f"FAILED: the profile screen after B's sign-in shows:\n{shown[:400]}")
if window.invoke("profile_cached")["ok"]["user"]["displayName"] != "Аккаунт Б":
    raise SystemExit("FAILED: the client holds another account than B")
wait("the revoke of A's sign-in", lambda: revoked(tokens["a"]), 30)
quit_and_wait(window)

step("held but stale (ended at the service meanwhile), account C signs in at the first try")
revoke_at_the_service(tokens["b"])
window = start_unrestored()
window.sign_in("333333")
shown = shown_account(window)
if "Аккаунт В" not in shown:
    raise SystemExit(f"FAILED: the profile screen after C's sign-in shows:\n{shown[:400]}")
if window.invoke("account_has_session").get("ok") is not True:
    raise SystemExit("FAILED: C's sign-in is not held")
quit_and_wait(window)
print("done", flush=True)
