"""Fails when a secret of a whole session stands in the clear in any file the session left.

    window_secrets.py <requests-log> <sign-in-token> <secret-key-file> <page-profile> <catalog>
                      <folder-or-file>...

The secrets, each taken where it comes from: the sign-in token (the service's account); the device
credential as the service saw it (its request log); every value of the program's secret store
(opened with the user key), the device's private key among them; the VLESS ids and Hysteria2
passwords of the demo servers in the service's catalog, and those of the profile the page held.
Every file under the given folders is scanned (and each given file), whatever its name.
"""
import base64
import ctypes
import json
import pathlib
import re
import sys
import urllib.parse

requests_log, token, key_file, page_profile, catalog = sys.argv[1:6]
places = [pathlib.Path(place) for place in sys.argv[6:]]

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


def server_secrets(node, into):
    """VLESS ids and Hysteria2 passwords anywhere in a profile or catalog document."""
    if isinstance(node, dict):
        for name, value in node.items():
            if name in ("uuid", "password") and isinstance(value, str) and len(value) >= 8:
                into.add(value.encode())
            if name == "uri" and isinstance(value, str) and "@" in value:
                user = urllib.parse.unquote(urllib.parse.urlsplit(value).username or "")
                if len(user) >= 8:
                    into.add(user.encode())
            server_secrets(value, into)
    elif isinstance(node, list):
        for value in node:
            server_secrets(value, into)
    return into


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
store_folders = {path.parent for place in places for path in place.rglob("*.dpapi")}
store = {entry.stem: unprotect(entry.read_bytes(), key)
         for folder in store_folders for entry in folder.glob("*.dpapi")}
if "device-key-v1" not in store:
    raise SystemExit(f"FAILED: no device key in the secret store: {sorted(store)}")
for entry, value in store.items():
    secrets[f"the secret store's {entry}"] = forms(value)

# The service's catalog is the raw JSON text in its source.
source = pathlib.Path(catalog).read_text()
listed = re.search(r'R"json\((.*?)\)json"', source, re.S)
if not listed:
    raise SystemExit(f"FAILED: no catalog in {catalog}")
from_catalog = server_secrets(json.loads(listed.group(1)), set())
from_page = server_secrets(json.loads(pathlib.Path(page_profile).read_text()), set())
if not from_catalog or not from_page:
    raise SystemExit("FAILED: no VLESS id or Hysteria2 password to look for")
if not from_page <= from_catalog:
    raise SystemExit("FAILED: the page's profile holds server secrets the catalog does not")
secrets["a VLESS id or Hysteria2 password"] = from_catalog | from_page

files = []
for place in places:
    if place.is_file():
        files.append(place)
    elif place.is_dir():
        files += [path for path in place.rglob("*") if path.is_file() and not path.is_symlink()]
problems = []
for path in files:
    content = path.read_bytes()
    for what, values in secrets.items():
        if any(value in content for value in values):
            problems.append(f"{what} in {path}")
if problems:
    raise SystemExit("FAILED: in the clear:\n  " + "\n  ".join(problems))
print(f"no secret in the clear in {len(files)} files "
      f"({len(secrets['a VLESS id or Hysteria2 password'])} server secrets)")
