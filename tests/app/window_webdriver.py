"""The window test's whole session through WebDriver: sign-in, connect, traffic, a diagnostics
report, disconnect, sign-out, quit. Writes what the page held of the profile to
<work-folder>/page-profile.json for the secret scan.

    window_webdriver.py <driver-url> <program> <work-folder> <service-port>
"""
import json
import sys

from zilvo_webdriver import Window, step, through_proxy

driver, program, work, service_port = sys.argv[1:5]

step("the embedded page is loaded")
window = Window(driver, program)

step("sign in with a six-digit code")
window.sign_in("246810")

step("connect in proxy mode")
window.connect()
print("status:", window.text_of(".zilvo-home-connection-text"), flush=True)

step("a latency figure")
print("latency:", window.latency_figure(), flush=True)

step("traffic figures move")
first = window.wait_for("a traffic figure",
                        lambda: window.session_total() != "—" and window.session_total())
print("traffic:", first, flush=True)


def moved():
    through_proxy(f"{work}/ca.pem", service_port)
    now = window.session_total()
    return now != first and now


print("traffic now:", window.wait_for("the traffic figure to move", moved), flush=True)

profile = window.invoke("profile_cached")
if "ok" not in profile or not profile["ok"]:
    raise SystemExit(f"FAILED: the page holds no profile: {profile}")
with open(f"{work}/page-profile.json", "w") as out:
    json.dump(profile["ok"], out)

step("a diagnostics report")
report = window.invoke("diagnostics_report",
                       {"input": {"reason": "network_error", "message": "whole-session check"}})
if "ok" not in report:
    raise SystemExit(f"FAILED: the diagnostics report: {report}")
print("report:", json.dumps(report["ok"], ensure_ascii=False), flush=True)

step("disconnect")
window.disconnect()
print("status:", window.text_of(".zilvo-home-connection-text"), flush=True)

step("sign out")
signed_out = window.invoke("account_logout")
if signed_out.get("ok") != "completed":
    raise SystemExit(f"FAILED: the sign-out: {signed_out}")
if window.invoke("account_has_session").get("ok") is not False:
    raise SystemExit("FAILED: a sign-in is still stored after the sign-out")

step("quit")
window.quit()
# No session delete: the program must end by itself, which the caller checks.
print("done", flush=True)
