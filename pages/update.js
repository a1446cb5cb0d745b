// window.TUpdate: the new-version offer of the status strip and the recorder
// panel. Until the program offers updates there is never an offer: the view
// is always none, drawing hides the offer and a press does nothing.
(() => {
  "use strict";
  const BUSY = Object.freeze(["starting", "recording", "stopping"]);
  const view = () => null;
  const draw = (s, elements) => {
    if (elements && elements.box) elements.box.classList.add("hidden");
    return null;
  };
  const press = () => Promise.resolve();
  window.TUpdate = Object.freeze({ view, draw, press, BUSY });
})();
