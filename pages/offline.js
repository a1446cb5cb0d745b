// The offline cover: "Try again" asks the program to retry the portal, and
// so does the network coming back. Failures (no bridge among them) are
// ignored: the page only ever waits.
(() => {
  "use strict";
  const bridge = window.__TESSAVON_BRIDGE__;
  const invoke = (command, args) =>
    bridge && typeof bridge.invoke === "function"
      ? bridge.invoke(command, args)
      : Promise.reject(new Error("no bridge"));
  const retry = (byHand) => {
    try {
      invoke("retry_portal", { byHand }).catch(() => {});
    } catch (_) {
      // Ignored like a refusal.
    }
  };

  const button = document.getElementById("retry");
  button.addEventListener("click", () => {
    if (button.disabled) return;
    button.disabled = true;
    button.textContent = "Trying again";
    retry(true);
    setTimeout(() => {
      button.disabled = false;
      button.textContent = "Try again";
    }, 3000);
  });
  window.addEventListener("online", () => retry(false));
})();
