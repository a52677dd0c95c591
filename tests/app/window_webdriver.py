"""The window test's whole session through WebDriver: hostile page messages, sign-in, connect,
traffic, a diagnostics report, disconnect during a flood of slow commands, sign-out, quit. Writes
what the page held of the profile to <work-folder>/page-profile.json for the secret scan.

    window_webdriver.py <driver-url> <program> <work-folder> <service-port>
"""
import json
import sys

from zilvo_webdriver import Window, step, through_proxy

driver, program, work, service_port = sys.argv[1:5]

step("the embedded page is loaded")
window = Window(driver, program)

step("hostile page messages are refused and the window keeps answering")
# Posted as a page script could: a message nested 6,000 deep, one of 12 MB, then a flood of
# 10,000 commands at once. Each is answered or refused, and a command after them is answered.
hostile = window.call("POST", window.base + "/execute/async", {"script": """
const done = arguments[0];
const post = (text) => Promise.resolve(window.webkit.messageHandlers.zilvo.postMessage(text))
  .then((reply) => JSON.parse(String(reply)));
const deep = '{"kind":"invoke","command":"x","args":{"x":' + "[".repeat(6000) + "]".repeat(6000) + "}}";
const large = '{"kind":"invoke","command":"vpn_get_status","args":{"x":"' + "a".repeat(12e6) + '"}}';
// A valid message with more after a NUL byte: the whole text is the message, and it is refused.
const nul = '{"kind":"invoke","command":"vpn_get_status"}\\u0000junk';
(async () => {
  const out = { deep: await post(deep), large: await post(large), nul: await post(nul), flood: {} };
  // Figures for the log only: a normal command's round trip, and how long the flood took.
  let start = performance.now();
  for (let i = 0; i < 100; ++i) await window.__ZILVO__.invoke("vpn_get_status");
  out.round_trip_ms = (performance.now() - start) / 100;
  start = performance.now();
  const flood = [];
  for (let i = 0; i < 10000; ++i) {
    flood.push(window.__ZILVO__.invoke(i % 2 ? "vpn_get_status" : "settings_get"));
  }
  for (const result of await Promise.allSettled(flood)) {
    const key = result.status === "fulfilled" ? "answered" : String(result.reason);
    out.flood[key] = (out.flood[key] || 0) + 1;
  }
  out.flood_ms = performance.now() - start;
  out.after = (await window.__ZILVO__.invoke("vpn_get_status")).status;
  done(out);
})().catch((error) => done({ failed: String(error) }));
""", "args": []})
print("hostile:", json.dumps(hostile), flush=True)
expected = {
    "deep": {"ok": False, "error": "invalid_message: nesting deeper than 128 levels"},
    "large": {"ok": False, "error": "invalid_message: larger than 1048576 bytes"},
    "nul": {"ok": False, "error": "invalid_message"},
}
for name, reply in expected.items():
    if hostile.get(name) != reply:
        raise SystemExit(f"FAILED: the {name} message: {hostile}")
refusals = {"too_many_messages", "too_many_commands"}
flood = hostile["flood"]
if sum(flood.values()) != 10000 or not flood.get("answered") or set(flood) - refusals - {"answered"}:
    raise SystemExit(f"FAILED: the flood: {flood}")
if not hostile.get("after"):
    raise SystemExit(f"FAILED: no answer after the hostile messages: {hostile}")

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

step("disconnect while a page script floods the shell with slow commands")
# Measurements against servers that do not answer hold every shared place for seconds each; the
# click on the power button still takes effect.
print("flood:", json.dumps(window.start_flood("vpn_measure_servers_tcp", 320)), flush=True)
window.disconnect()
print("status:", window.text_of(".zilvo-home-connection-text"), flush=True)
flood = window.end_flood()
print("flood settled:", json.dumps(flood), flush=True)
if not flood["answered"] or set(flood["refused"]) - refusals:
    raise SystemExit(f"FAILED: the flood of slow commands: {flood}")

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
