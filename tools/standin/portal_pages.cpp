#include "standin/portal_pages.hpp"

namespace tessavon::standin {
namespace {

Reply html(std::string body) {
  return {200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body)};
}

Reply attachment(const std::string& name, std::string body) {
  return {200,
          {{"Content-Type", "text/plain"},
           {"Content-Disposition", "attachment; filename=\"" + name + "\""}},
          std::move(body)};
}

}  // namespace

const char* no_companion_bar_script() {
  return R"JS(
(() => {
  const bridge = window.__TESSAVON_BRIDGE__;
  const desktop = window.__TESSAVON_DESKTOP__ || {};
  if (!bridge || !desktop.companionBar) return;
  const say = () => { bridge.invoke("companion_bar", { standing: false }).catch(() => {}); };
  say();
  window.addEventListener("tessavon-desktop-ask-bar", say);
})();
)JS";
}

void serve_portal_pages(Server& portal, Server& outside) {
  const std::string away = outside.origin();
  const std::string links = R"P(<!doctype html>
<html><head><meta charset="utf-8"><title>Stand-in test links</title></head>
<body style="font-family: sans-serif; margin: 2em">
<h1>Stand-in test links</h1>
<ul>
<li><a id="login" href="/login">sign in</a></li>
<li><a id="same" href="/test-links?again=1">this site again</a></li>
<li><a id="live" href="/live/x">the live page</a></li>
<li><a id="outside" href=")P" +
                            away +
                            R"P(/page">an outside site</a></li>
<li><a id="blank" target="_blank" href=")P" +
                            away + R"P(/tab">a new window</a></li>
<li><button id="open" onclick="window.open(')P" +
                            away + R"P(/opened')">window.open</button></li>
<li><a id="mail" href="mailto:someone@example.com">mail</a></li>
<li><a id="tel" href="tel:+4912345">telephone</a></li>
<li><a id="file" href="/files/report.txt">a file of this site</a></li>
<li><a id="climb" href="/files/climb">a file whose name climbs out</a></li>
<li><a id="outside-file" href=")P" +
                            away + R"P(/file.txt">an outside file</a></li>
<li><button id="blob" onclick="saveBlob()">a file made on this page</button></li>
<li><button id="twice" onclick="twice()">one slow file twice at once</button></li>
<li><button id="many" onclick="many()">window.open 300 times</button></li>
<li><button id="flood" onclick="flood()">the outside frame floods</button></li>
</ul>
<iframe id="frame" src=")P" +
                            away +
                            R"P(/embed" width="400" height="80"></iframe>
<pre id="out"></pre>
<script>
function many() {
  window.manyDone = false;
  for (let i = 0; i < 300; i++) window.open(")P" +
                            away + R"P(/opened?n=" + i);
  window.manyDone = true;
}
function flood() {
  document.getElementById("frame").src = ")P" +
                            away + R"P(/flood";
}
function twice() {
  for (const n of [1, 2]) {
    const frame = document.createElement("iframe");
    frame.style.display = "none";
    frame.src = "/files/rep.txt?n=" + n;
    document.body.appendChild(frame);
  }
}
function saveBlob() {
  const a = document.createElement("a");
  a.href = URL.createObjectURL(new Blob(["made on the page\n"], { type: "text/plain" }));
  a.download = "made here.txt";
  document.body.appendChild(a);
  a.click();
}
(async () => {
  const out = document.getElementById("out");
  const bridge = window.__TESSAVON_BRIDGE__;
  if (!bridge) { out.textContent = "no bridge: not inside Tessavon"; return; }
  const lines = [];
  for (const command of ["desktop_info", "get_auth_token", "get_state"]) {
    try { lines.push(command + ": " + JSON.stringify(await bridge.invoke(command))); }
    catch (e) { lines.push(command + " refused: " + e); }
  }
  out.textContent = lines.join("\n");
})();
</script></body></html>
)P";
  portal.always("GET", "/test-links", html(links));
  // The sign-in page: a new user signs in by pressing the button, and the
  // page tells the stand-in, hands the program a fresh token through the
  // bridge (only the portal's top frame may), then goes to the dashboard.
  portal.always("GET", "/login",
                html(R"P(<!doctype html>
<html><head><meta charset="utf-8"><title>Sign in · Tessavon stand-in</title></head>
<body style="font-family: sans-serif; margin: 2em">
<h1>Sign in to the stand-in</h1>
<p>The stand-in service takes any e-mail address; no password is asked.</p>
<form id="form">
<p><label>E-mail <input id="email" type="email" size="40" value="newcomer@tessavon.example"></label></p>
<p><button id="sign-in" type="submit">Sign in</button></p>
</form>
<pre id="out"></pre>
<script>
document.getElementById("form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const out = document.getElementById("out");
  const bridge = window.__TESSAVON_BRIDGE__;
  if (!bridge) { out.textContent = "Open this page in Tessavon to sign in."; return; }
  const email = document.getElementById("email").value;
  try {
    await fetch("/login", { method: "POST", headers: { "Content-Type": "application/json" },
                            body: JSON.stringify({ email }) });
  } catch (e) {}
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  const token = "standin-" + Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  try {
    await bridge.invoke("set_auth_token", { token });
    location.assign("/dashboard");
  } catch (e) {
    out.textContent = "set_auth_token refused: " + e;
  }
});
)P" + std::string(no_companion_bar_script()) +
                     R"P(
(() => {
  const bridge = window.__TESSAVON_BRIDGE__;
  const desktop = window.__TESSAVON_DESKTOP__ || {};
  if (bridge && desktop.firstScreen) bridge.invoke("portal_ready").catch(() => {});
})();
</script></body></html>
)P"));
  portal.always("GET", "/live/x", html("<p>live</p>"));
  portal.always("GET", "/theme", html(R"P(<!doctype html>
<html><head><meta charset="utf-8"><title>Stand-in look</title></head>
<body style="font-family: sans-serif; margin: 2em">
<button id="dark" onclick="flip()">dark switch</button>
<p><a id="live" href="/live/x"><span id="inside">the live page</span></a>
<a id="elsewhere" href="/plain">a plain page</a></p>
<iframe id="frame" src="/plain" width="300" height="60"></iframe>
<script>
function flip() {
  const root = document.documentElement;
  if (root.getAttribute("data-theme") === "dark") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", "dark");
}
</script></body></html>
)P"));
  portal.always("GET", "/plain", html("<p>a plain page of this site</p>"));
  portal.always("GET", "/files/report.txt", attachment("report.txt", "the report\n"));
  // Slow enough that two downloads of it are in flight together.
  Reply slow = attachment("rep.txt", "rep\n");
  slow.mode = Reply::Mode::Trickle;
  slow.trickle_every = std::chrono::milliseconds(150);
  portal.always("GET", "/files/rep.txt", slow);
  portal.always("GET", "/files/climb", attachment("../climbed.txt", "out of the folder\n"));
  outside.always("GET", "/page", html("<p>an outside page</p>"));
  outside.always("GET", "/tab", html("<p>a new window</p>"));
  outside.always("GET", "/opened", html("<p>opened by script</p>"));
  outside.always("GET", "/embed", html("<p>an outside frame</p>"));
  outside.always("GET", "/file.txt", attachment("outside.txt", "an outside file\n"));
  // A frame that, with no input, asks for 40 mail windows and 40 of its
  // files (which the portal sends to the browser).
  outside.always("GET", "/flood", html(R"P(<!doctype html>
<html><body><p>flooding</p><script>
for (let i = 0; i < 40; i++) {
  const frame = document.createElement("iframe");
  frame.src = "mailto:flood" + i + "@example.com";
  document.body.appendChild(frame);
}
for (let i = 0; i < 40; i++) {
  const frame = document.createElement("iframe");
  frame.src = "/file.txt?n=" + i;
  document.body.appendChild(frame);
}
</script></body></html>
)P"));
}

}  // namespace tessavon::standin
