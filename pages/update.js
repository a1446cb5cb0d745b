// window.TUpdate: the new-version offer of the status strip and the recorder
// panel, so that both say the same. It holds no state: `view` turns the
// recorder's snapshot into what to show, `draw` shows it in a page's
// elements, and `press` turns the offer button into one command.
(() => {
  "use strict";
  // The phases in which no offer shows: an install would end the recording.
  const BUSY = Object.freeze(["starting", "recording", "stopping"]);
  const RESTARTS = "Tessavon closes for a few seconds and starts again.";
  const BY_ITSELF = "It updates by itself when the Tessavon window is closed and no call is on.";
  const COMMANDS = Object.freeze({ download: "download_update", install: "install_update", website: "open_update" });

  const isNumber = (n) => typeof n === "number" && Number.isFinite(n);
  const clampPercent = (n) => Math.min(100, Math.max(0, n));

  const view = (s) => {
    if (!s || !s.update || !s.update.version || BUSY.includes(s.phase)) return null;
    const v = s.update.version;
    const d = s.download || { state: "none" };
    const plain = { text: "", line: null, hint: null, bar: null, action: null, button: null };
    switch (d.state) {
      case "checking":
        return { ...plain, text: "Downloading Tessavon " + v, bar: "busy" };
      case "downloading": {
        const known = isNumber(d.percent);
        return {
          ...plain,
          text: "Downloading Tessavon " + v + (known ? ": " + d.percent + "%" : ""),
          bar: known ? clampPercent(d.percent) : "busy",
        };
      }
      case "ready":
        return {
          ...plain,
          text: "Tessavon " + d.version + " is downloaded.",
          line: s.auto_update === true ? BY_ITSELF : RESTARTS,
          hint: RESTARTS,
          action: "install",
          button: "Restart and update",
        };
      case "after_call":
        return { ...plain, text: "Tessavon will update after your call." };
      case "installing":
        return { ...plain, text: "Updating Tessavon. It starts again in a few seconds.", bar: "busy" };
      case "website":
        return d.opened === true
          ? {
              ...plain,
              text: "Tessavon could not download the update itself, so the download page is open in your browser.",
              action: "website",
              button: "Open it again",
            }
          : {
              ...plain,
              text: "Tessavon could not download the update itself. Get it from the download page.",
              action: "website",
              button: "Open the download page",
            };
      case "failed":
        return {
          ...plain,
          text: "The update could not be installed: " + d.reason,
          action: "website",
          button: "Open the download page",
          kind: "error",
        };
      default:
        return {
          ...plain,
          text: "A new version of Tessavon is available (" + v + ").",
          action: "download",
          button: "Download",
        };
    }
  };

  // Writes only what differs from what is shown: the pages draw every
  // snapshot, several a second while recording, and each write has the page
  // lay out and paint again.
  const put = (node, key, value) => {
    if (node[key] !== value) node[key] = value;
  };

  const draw = (s, elements) => {
    const w = view(s);
    const { box, text, line, bar, button } = elements;
    box.classList.toggle("hidden", w === null);
    if (w === null) return null;
    box.classList.toggle("error", w.kind === "error");
    box.classList.toggle("info", w.kind !== "error");
    put(text, "textContent", w.text);
    put(text, "title", w.text);
    if (line) {
      put(line, "textContent", w.line || "");
      line.classList.toggle("hidden", !w.line);
    }
    if (bar) {
      bar.classList.toggle("hidden", w.bar === null);
      bar.classList.toggle("busy", w.bar === "busy");
      const fill = bar.firstElementChild;
      if (fill) put(fill.style, "width", isNumber(w.bar) ? w.bar + "%" : "");
    }
    put(button, "textContent", w.button || "");
    put(button, "title", w.hint || w.line || "");
    button.classList.toggle("hidden", !w.action);
    return w;
  };

  const press = (s) => {
    const w = view(s);
    if (!w || !w.action) return Promise.resolve();
    return window.T.invoke(COMMANDS[w.action] || "open_update");
  };

  window.TUpdate = Object.freeze({ view, draw, press, BUSY });
})();
