"""The whole client with one shape of thing that is not a plain, readable file of a sensible size
planted at every name it reads or replaces: it starts, signs in, connects, sends a diagnostics report,
disconnects with the user's own desktop proxy back, and quits.

    unusable_files.py <shape> <driver-url> <program> <work>

Shapes: directory, fifo, link, unreadable, oversized, short. Extend NAMES with a name the client
reads, and SHAPES with a way a file can be unusable.
"""
import os
import subprocess
import sys

from zilvo_webdriver import Window, desktop_proxy, get, step

shape, driver, program, work = sys.argv[1:5]
home = os.environ["HOME"]
data = os.path.join(home, ".config", "ZILVO VPN")

# Every name the client reads, as a path below HOME.
NAMES = [
    ".config/ZILVO VPN/desktop-next-settings.json",
    ".config/ZILVO VPN/desktop-next-profile-cache.json",
    ".config/ZILVO VPN/device-id",
    ".config/ZILVO VPN/device-binding-v2.json",
    ".config/ZILVO VPN/desktop-session.dpapi",
    ".config/ZILVO VPN/device-key-v1.dpapi",
    ".config/ZILVO VPN/device-credential.dpapi",
    ".config/ZILVO VPN/profile-token.dpapi",
    ".config/ZILVO VPN/diagnostics/latest-platform-network.txt",
    ".local/share/zilvo-vpn/secret-key",
    # Names the client replaces: what is in the way is set aside.
    ".config/ZILVO VPN/diagnostics/xray-latest.log",
    ".config/ZILVO VPN/desktop-next-xray.json",
    ".config/ZILVO VPN/proxy-state.json",
    ".config/ZILVO VPN/proxy-state.damaged.json",
]
# Names whose shape a reader must report rather than pass over, by shape: a damaged device
# binding is an error until it is replaced, and the service's registration needs it; a sealed
# device key or credential that does not open fails as a blob sealed for another user does.
SKIPPED = {
    "short": {".config/ZILVO VPN/device-binding-v2.json",
              ".config/ZILVO VPN/device-key-v1.dpapi",
              ".config/ZILVO VPN/device-credential.dpapi"},
}

# Larger than the bound of any reader; sparse, so it costs no disk.
OVERSIZE = 64 * 1024 * 1024
ELSEWHERE = os.path.join(work, "elsewhere.json")
ELSEWHERE_TEXT = '{"connectionMode":"tun"}'


def plant(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.lexists(path):
        os.remove(path)
    if shape == "directory":
        os.makedirs(os.path.join(path, "inside"))
    elif shape == "fifo":
        os.mkfifo(path, 0o600)
    elif shape == "link":
        os.symlink(ELSEWHERE, path)
    elif shape == "unreadable":
        with open(path, "w") as out:
            out.write("{}")
        os.chmod(path, 0)
    elif shape == "oversized":
        with open(path, "w") as out:
            out.write('{"a":"')
            out.truncate(OVERSIZE)
    elif shape == "short":
        with open(path, "w") as out:
            out.write('{"a"')
    else:
        raise SystemExit(f"FAILED: unknown shape {shape}")


# The user's own proxy, set before the client ever ran.
EARLIER = [
    ("org.gnome.system.proxy", "ignore-hosts", "['localhost', '127.0.0.0/8', '*.corp.example']"),
    ("org.gnome.system.proxy.http", "host", "'proxy.corp.example'"),
    ("org.gnome.system.proxy.http", "port", "3128"),
    ("org.gnome.system.proxy", "mode", "'manual'"),
]


def fail(text):
    raise SystemExit(f"FAILED: {text}")


for schema, key, value in EARLIER:
    subprocess.run(["gsettings", "set", schema, key, value], check=True)
earlier = desktop_proxy()
with open(ELSEWHERE, "w") as out:
    out.write(ELSEWHERE_TEXT)
planted = [n for n in NAMES if n not in SKIPPED.get(shape, set())]
step(f"a {shape} at {len(planted)} names")
for name in planted:
    plant(os.path.join(home, name))

step("the window starts")
window = Window(driver, program)
step("sign in")
window.sign_in("246810")
step("proxy mode")
updated = window.invoke("settings_update", {"patch": {"connectionMode": "proxy"}})
if "ok" not in updated:
    fail(f"the settings cannot be saved: {updated}")
step("connect")
window.connect()
if (get("org.gnome.system.proxy", "mode"), get("org.gnome.system.proxy.http", "host"),
        get("org.gnome.system.proxy.http", "port")) != ("'manual'", "'127.0.0.1'", "2080"):
    fail("the desktop proxy does not point at the local proxy while connected")
step("a diagnostics report")
report = window.invoke("diagnostics_report",
                       {"input": {"reason": "network_error", "message": "unusable files"}})
if "ok" not in report:
    fail(f"the diagnostics report: {report}")
step("disconnect")
window.disconnect()
window.wait_for("the user's own proxy settings", lambda: desktop_proxy() == earlier)
with open(ELSEWHERE) as kept:
    if kept.read() != ELSEWHERE_TEXT:
        fail("a link's target was written through")
step("quit")
window.quit()
print("done", flush=True)
