window.linked = true;
// "?busy=MS" holds the page's load that long, as a page that is slow to come back.
(() => {
  const busy = Number(new URLSearchParams(location.search).get("busy")) || 0;
  for (const end = Date.now() + busy; Date.now() < end;) {
    // waiting
  }
})();
