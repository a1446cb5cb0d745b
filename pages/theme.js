// Follows the website's look: data-theme="dark" on the root element while
// the website is dark, no attribute while it is light. Runs in the head,
// before the stylesheet, so that a dark page is never drawn light first.
(() => {
  "use strict";
  const root = document.documentElement;
  const paint = (dark) => {
    if (dark) root.setAttribute("data-theme", "dark");
    else root.removeAttribute("data-theme");
  };

  // A page made while the website is dark carries the flag from its start.
  if (window.__TESSAVON_THEME__ === "dark") paint(true);

  const bridge = window.__TESSAVON_BRIDGE__;
  if (!bridge || typeof bridge.invoke !== "function" || typeof bridge.listen !== "function") return;

  // An event is newer than the answer to the question asked at load: once
  // one is heard, the answer is dropped.
  let heard = false;
  try {
    bridge
      .listen("theme-changed", (dark) => {
        heard = true;
        paint(dark === true);
      })
      .catch(() => {});
    bridge.invoke("get_theme", {}).then(
      (dark) => {
        if (!heard) paint(dark === true);
      },
      () => {}
    );
  } catch (_) {
    // The page keeps the look it has.
  }
})();
