"""Fails when a secret of the window test's run stands in the clear in a file under the data folder.

    window_secrets.py <data-folder> <secret-key-file> <requests-log> <sign-in-token>

The secrets: the sign-in token; the device credential as the service saw it (its request log);
every value of the program's secret store (opened with the user key, which lives outside the data
folder), the device's private key among them; the profile's VLESS ids and Hysteria2 passwords,
except in the three files that hold them by design: the profile cache (the profile as the service
sent it), the managed configuration cache and the core's configuration (which stays after a
disconnect; only a repair deletes it).
"""
import base64
import ctypes
import json
import pathlib
import sys
import urllib.parse

data, key_file, requests_log, token = sys.argv[1:5]
data = pathlib.Path(data)
PROFILE_CACHE = "desktop-next-profile-cache.json"
HOLD_PROFILE = {PROFILE_CACHE, "desktop-next-xray.json"}

sodium = ctypes.CDLL("libsodium.so.23")
assert sodium.sodium_init() >= 0
NONCE, MAC = 24, 16


def unprotect(blob, key):
    clear = ctypes.create_string_buffer(max(len(blob) - NONCE - MAC, 1))
    if sodium.crypto_secretbox_open_easy(clear, blob[NONCE:], ctypes.c_ulonglong(len(blob) - NONCE),
                                         blob[:NONCE], key) != 0:
        raise SystemExit(f"FAILED: cannot open the secret store's {blob!r:.40}")
    return clear.raw[:len(blob) - NONCE - MAC]


def forms(value):
    # The value itself and the encodings a careless writer would use.
    found = {value, value.hex().encode(), base64.b64encode(value),
             base64.urlsafe_b64encode(value), base64.urlsafe_b64encode(value).rstrip(b"=")}
    return {form for form in found if len(form) >= 8}


secrets = {"the sign-in token": {token.encode()}}

credentials = set()
for line in pathlib.Path(requests_log).read_text().splitlines():
    for name, value in json.loads(line)["headers"]:
        if name.lower() == "x-zilvo-device-credential":
            credentials.add(value.encode())
if not credentials:
    raise SystemExit("FAILED: the service saw no device credential")
secrets["the device credential"] = credentials

key = pathlib.Path(key_file).read_bytes()
store = {entry.stem: unprotect(entry.read_bytes(), key) for entry in data.glob("*.dpapi")}
if "device-key-v1" not in store:
    raise SystemExit(f"FAILED: no device key in the secret store: {sorted(store)}")
for entry, value in store.items():
    secrets[f"the secret store's {entry}"] = forms(value)

profile_secrets = set()
cache = data / PROFILE_CACHE
if cache.exists():
    def collect(node):
        if isinstance(node, dict):
            for name, value in node.items():
                if name in ("uuid", "password") and isinstance(value, str) and len(value) >= 8:
                    profile_secrets.add(value.encode())
                if name == "uri" and isinstance(value, str) and "@" in value:
                    user = urllib.parse.unquote(urllib.parse.urlsplit(value).username or "")
                    if len(user) >= 8:
                        profile_secrets.add(user.encode())
                collect(value)
        elif isinstance(node, list):
            for value in node:
                collect(value)
    collect(json.loads(cache.read_text()))

files = [path for path in data.rglob("*") if path.is_file() and not path.is_symlink()]
problems = []
for path in files:
    content = path.read_bytes()
    for what, values in secrets.items():
        if any(value in content for value in values):
            problems.append(f"{what} in {path.relative_to(data)}")
    by_design = path.name in HOLD_PROFILE or path.parent.name == "managed-configs"
    if not by_design and any(value in content for value in profile_secrets):
        problems.append(f"a profile secret in {path.relative_to(data)}")
if problems:
    raise SystemExit("FAILED: in the clear: " + "; ".join(problems))
print(f"no secret in the clear in {len(files)} files ({len(profile_secrets)} profile secrets)")
