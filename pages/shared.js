// window.T: the bridge to the program, the fixed lists the pages show and
// the rules that word the recorder's state. Loaded by every page of the
// recorder before its own script; no state, no network.
(() => {
  "use strict";

  // The bridge is looked for once: a bridge that shows up later is not used.
  const bridge = window.__TESSAVON_BRIDGE__;
  const inApp = !!(bridge && typeof bridge.invoke === "function" && typeof bridge.listen === "function");
  const OUTSIDE = "Only works inside the Tessavon app.";

  const invoke = inApp
    ? (command, args) => bridge.invoke(command, args === undefined ? {} : args)
    : () => Promise.reject(new Error(OUTSIDE));
  const listen = inApp
    ? (event, callback) => bridge.listen(event, (payload) => callback(payload))
    : () => Promise.resolve(() => {});

  const LANGUAGES = [
    ["en", "English", "English"],
    ["af", "Afrikaans", "Afrikaans"],
    ["ar", "Arabic", "العربية"],
    ["as", "Assamese", "অসমীয়া"],
    ["be", "Belarusian", "Беларуская"],
    ["bg", "Bulgarian", "Български"],
    ["bn", "Bengali", "বাংলা"],
    ["bs", "Bosnian", "Bosanski"],
    ["ca", "Catalan", "Català"],
    ["cs", "Czech", "Čeština"],
    ["da", "Danish", "Dansk"],
    ["de", "German", "Deutsch"],
    ["el", "Greek", "Ελληνικά"],
    ["es", "Spanish", "Español"],
    ["et", "Estonian", "Eesti"],
    ["fa", "Persian", "فارسی"],
    ["fi", "Finnish", "Suomi"],
    ["fr", "French", "Français"],
    ["gu", "Gujarati", "ગુજરાતી"],
    ["he", "Hebrew", "עברית"],
    ["hr", "Croatian", "Hrvatski"],
    ["hu", "Hungarian", "Magyar"],
    ["hy", "Armenian", "Հայերեն"],
    ["id", "Indonesian", "Bahasa Indonesia"],
    ["it", "Italian", "Italiano"],
    ["ja", "Japanese", "日本語"],
    ["ka", "Georgian", "ქართული"],
    ["kk", "Kazakh", "Қазақ"],
    ["kn", "Kannada", "ಕನ್ನಡ"],
    ["ko", "Korean", "한국어"],
    ["lt", "Lithuanian", "Lietuvių"],
    ["lv", "Latvian", "Latviešu"],
    ["mk", "Macedonian", "Македонски"],
    ["mn", "Mongolian", "Монгол"],
    ["mr", "Marathi", "मराठी"],
    ["ms", "Malay", "Bahasa Melayu"],
    ["ne", "Nepali", "नेपाली"],
    ["nl", "Dutch", "Nederlands"],
    ["no", "Norwegian", "Norsk"],
    ["pa", "Punjabi", "ਪੰਜਾਬੀ"],
    ["pl", "Polish", "Polski"],
    ["ps", "Pashto", "پښتو"],
    ["pt", "Portuguese", "Português"],
    ["ro", "Romanian", "Română"],
    ["ru", "Russian", "Русский"],
    ["sk", "Slovak", "Slovenčina"],
    ["sl", "Slovenian", "Slovenščina"],
    ["sr", "Serbian", "Српски"],
    ["sv", "Swedish", "Svenska"],
    ["ta", "Tamil", "தமிழ்"],
    ["te", "Telugu", "తెలుగు"],
    ["th", "Thai", "ไทย"],
    ["tl", "Tagalog", "Tagalog"],
    ["tr", "Turkish", "Türkçe"],
    ["uk", "Ukrainian", "Українська"],
    ["ur", "Urdu", "اردو"],
    ["vi", "Vietnamese", "Tiếng Việt"],
    ["zh", "Chinese", "中文"],
  ];

  const WATCHABLE = [
    ["teams", "Microsoft Teams"],
    ["zoom", "Zoom"],
    ["meet", "Google Meet"],
    ["webex", "Webex"],
    ["slack", "Slack calls"],
    ["browser", "Any other call in a browser"],
  ];
  const ANY_BROWSER = "Any other call in a browser";

  const svg = (body, stroke) =>
    '<svg viewBox="0 0 24 24" width="24" height="24" aria-hidden="true" ' +
    (stroke
      ? 'fill="none" stroke="currentColor" stroke-width="' + stroke + '" stroke-linecap="round" stroke-linejoin="round">'
      : 'fill="currentColor">') +
    body + "</svg>";

  const icons = {
    gear: svg('<circle cx="12" cy="12" r="3"/><path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z"/>', 2),
    record: svg('<circle cx="12" cy="12" r="6"/>'),
    stop: svg('<rect x="6" y="6" width="12" height="12" rx="2.5"/>'),
    close: svg('<path d="M6 6l12 12M18 6L6 18"/>', 2.2),
    open: svg('<path d="M14 4h6v6M20 4l-9 9"/><path d="M18 14v4a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4"/>', 2),
    mic: svg('<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5 11a7 7 0 0 0 14 0M12 18v3"/>', 2),
    speaker: svg('<path d="M4 9h4l5-4v14l-5-4H4z"/><path d="M16 9.5a3.5 3.5 0 0 1 0 5M18.5 7a7 7 0 0 1 0 10"/>', 2),
    micOff: svg('<path d="M9 9V6a3 3 0 0 1 5.9-.8M15 11v.5a3 3 0 0 1-4.6 2.5"/><path d="M5 11a7 7 0 0 0 11.4 5.4M19 11a7 7 0 0 1-.5 2.6M12 18v3M3 3l18 18"/>', 2),
    pause: svg('<rect x="6" y="5" width="4" height="14" rx="1"/><rect x="14" y="5" width="4" height="14" rx="1"/>'),
    play: svg('<path d="M8 5.5v13a1 1 0 0 0 1.5.9l10-6.5a1 1 0 0 0 0-1.7l-10-6.5A1 1 0 0 0 8 5.5z"/>'),
    coach: svg('<path d="M10 3l1.6 4.4L16 9l-4.4 1.6L10 15l-1.6-4.4L4 9l4.4-1.6z"/><path d="M18 13l.9 2.1L21 16l-2.1.9L18 19l-.9-2.1L15 16l2.1-.9z"/>', 2),
    camera: svg('<path d="M4 8a2 2 0 0 1 2-2h2l1.5-2h5L16 6h2a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2z"/><circle cx="12" cy="13" r="3.5"/>', 2),
    notes: svg('<path d="M6 3h9l5 5v11a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2z"/><path d="M14 3v6h6M8 13h8M8 17h5"/>', 2),
    check: svg('<path d="M5 12.5l4.5 4.5L19 7"/>', 2.6),
    back: svg('<path d="M19 12H5M11 6l-6 6 6 6"/>', 2.2),
  };

  const appLabel = (key) => {
    const entry = WATCHABLE.find((w) => w[0] === key);
    return entry ? entry[1] : "Browser";
  };

  const watchedNames = (settings) => {
    const keys = settings && Array.isArray(settings.watch) ? settings.watch : [];
    const names = keys.map(appLabel).filter((name) => name !== ANY_BROWSER);
    if (names.length === 0) return "the apps you chose";
    if (names.length === 1) return names[0];
    return names.slice(0, -1).join(", ") + " or " + names[names.length - 1];
  };

  const waitingTitle = (code) => {
    if (code === "notetaker_joining" || code === "notetaker_recording") return "Waiting for your notetaker";
    if (code === "meeting_in_progress") return "Waiting for your other recording";
    return "Waiting to record";
  };

  const BUSY_PHASES = ["starting", "recording", "stopping"];

  const notetakerOf = (s) => (s && s.notetaker && !BUSY_PHASES.includes(s.phase) ? s.notetaker : null);

  const canCapture = (s) => !!s && (s.phase === "recording" || notetakerOf(s) !== null);

  const canCoach = (s) =>
    !!s && s.live_coaching !== false &&
    ((s.phase === "recording" && !!s.session_id) || notetakerOf(s) !== null);

  const notesSessionOf = (s) => {
    if (!s) return null;
    if (s.phase === "recording" && s.session_id) return s.session_id;
    const notetaker = notetakerOf(s);
    return notetaker && notetaker.session ? notetaker.session : null;
  };

  const notesPath = (session) => "/post-meeting/" + encodeURIComponent(String(session)) + "/space";

  const linkWords = (address) =>
    typeof address === "string" && /\/history\/?$/.test(address) ? "Open Meetings" : "Open the report";

  const faces = (off, on) => '<span class="when-off">' + off + '</span><span class="when-on">' + on + "</span>";

  const accountSettingLabel = (code) => {
    const text = code === undefined || code === null ? "" : String(code).trim().toLowerCase();
    let name = null;
    if (text === "multi") name = "Auto-detect";
    else if (text === "ar-en") name = "Arabic + English";
    else if (text !== "") {
      const entry = LANGUAGES.find((l) => l[0] === text.split("-")[0]);
      if (entry) name = entry[1];
    }
    return name ? "Account setting: " + name : "Account setting";
  };

  const number = (value) => {
    const n = Number(value);
    return Number.isFinite(n) ? n : 0;
  };
  const two = (n) => String(n).padStart(2, "0");

  const fmtMinutes = (seconds) => {
    const m = Math.max(0, Math.round(number(seconds) / 60));
    const h = Math.floor(m / 60);
    return h > 0 ? h + " h " + two(m % 60) + " min" : m + " min";
  };

  const fmtElapsed = (ms) => {
    const s = Math.max(0, Math.floor(number(ms) / 1000));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const r = s % 60;
    return (h > 0 ? h + ":" : "") + two(m) + ":" + two(r);
  };

  const liveWords = (s) => {
    const snap = s || {};
    if (snap.live_local === true && snap.live === "on") return { live: true, text: "Written on this computer as people speak" };
    if (snap.live === "on") {
      return snap.live_remaining !== null && snap.live_remaining !== undefined
        ? { live: true, text: fmtMinutes(snap.live_remaining) + " of live text left this month" }
        : { live: true, text: "Live" };
    }
    if (snap.live === "waiting") return { live: true, text: "Starting the live transcript" };
    if (snap.live === "used_up") {
      return { live: false, text: "This month's live minutes are used up. The transcript is written after the call." };
    }
    if (snap.live === "after_call") {
      return { live: false, text: "Live text is not available right now. The transcript is written after the call." };
    }
    return { live: false, text: "Live text is off. The transcript is written after the call." };
  };

  const megabytes = (bytes) => Math.round(number(bytes) / 1e6);

  const modelWords = (m) => {
    if (!m || typeof m !== "object") return "";
    if (m.unsupported) {
      return "This computer's processor can't run Tessavon's speech model, so live text comes from Tessavon's server.";
    }
    if (Array.isArray(m.downloading) && m.downloading.length === 2) {
      const got = megabytes(m.downloading[0]);
      const total = megabytes(m.downloading[1]);
      return m.fast_ready
        ? "Live text is on this computer. Downloading the more accurate Tessavon speech model: " + got + " of " + total + " MB."
        : "Downloading Tessavon's speech model: " + got + " of " + total + " MB. Until it is here, live text comes from Tessavon's server.";
    }
    if (m.fast_ready && m.accurate_ready) return "Tessavon speech model ready on this computer.";
    if (m.fast_ready) return "Tessavon speech model ready on this computer; the more accurate one is on its way.";
    if (m.error) {
      return "Tessavon's speech model could not be downloaded yet (" + m.error + "). Live text comes from Tessavon's server meanwhile.";
    }
    return "Tessavon's speech models download once (about 350 MB).";
  };

  const given = (value) => value !== null && value !== undefined;

  // Words in which text from outside the program (a window's title, what a
  // call was seen by, the service's message) stands beside the program's
  // own: a list of pieces, each a text of the program's or {outside: text}.
  // `putWords` gives each outside piece an element of its own that isolates
  // its direction (<bdi>), so that a direction mark in it (a right-to-left
  // override) cannot turn the words around it.
  const outside = (text) => ({ outside: String(text) });
  const plainWords = (pieces) => pieces.map((p) => (typeof p === "string" ? p : p.outside)).join("");
  const putWords = (node, pieces) => {
    const key = JSON.stringify(pieces);
    if (node.dataset.words === key && node.textContent === plainWords(pieces)) return;
    node.dataset.words = key;
    node.replaceChildren(...pieces.map((p) => {
      if (typeof p === "string") return document.createTextNode(p);
      const isolated = document.createElement("bdi");
      isolated.textContent = p.outside;
      return isolated;
    }));
  };
  // A description whose sub line is made of `pieces`.
  const told = (tone, main, pieces) => ({ tone, main, sub: plainWords(pieces), pieces });
  const outsideOr = (text, fallback) => (text ? [outside(text)] : fallback === "" ? [] : [fallback]);

  const describe = (s, settings) => {
    const snap = s || {};
    const notetaker = notetakerOf(snap);
    if (notetaker) return told("detected", "Your notetaker is recording", outsideOr(notetaker.title, ""));

    switch (snap.phase) {
      case "recording": {
        if (snap.paused) return told("paused", "Paused", ["Nothing is recorded until you resume."]);
        const pieces = outsideOr(snap.title, "Call");
        if (snap.muted) pieces.push(" · your microphone is left out");
        if (snap.stream === "connecting") pieces.push(" · connecting");
        else if (snap.stream === "reconnecting") pieces.push(" · reconnecting, the audio is kept meanwhile");
        if (given(snap.ends_in)) pieces.push(" · the call seems over, saving in " + snap.ends_in + " s");
        return told("rec", "Recording", pieces);
      }
      case "starting":
        return told("busy", "Starting the recording", outsideOr(snap.title, ""));
      case "stopping":
        return told("busy", "Saving the recording", ["Sending the last seconds, then the report is written."]);
      case "detected":
        return told("detected", appLabel(snap.app) + " call seen",
          given(snap.starts_in) && snap.signed_in === true
            ? ["Recording starts in " + snap.starts_in + " s"]
            : outsideOr(snap.via, ""));
      case "waiting": {
        const waiting = snap.waiting || {};
        const pieces = outsideOr(waiting.message, "");
        if (waiting.listening === true) {
          pieces.push((pieces.length ? " " : "") + "What is said meanwhile is kept for that recording.");
        }
        return told("detected", waitingTitle(waiting.code), pieces);
      }
      default:
        break;
    }
    if (!snap.signed_in) return told("warn", "Sign in to Tessavon to let it record your calls", []);
    if (!snap.auto_record) return told("idle", "Automatic recording is off", ["Record a call by hand when you need one."]);
    if (snap.held) {
      return told("idle", "Leaving this call alone", [snap.held_by_hand
        ? "You stopped its recording. Watching resumes once it ends."
        : "Tessavon does not record it by itself. Watching resumes once it ends."]);
    }
    const calls = Array.isArray(snap.calls) ? snap.calls : [];
    if (calls.length > 0) {
      const call = calls[0] || {};
      return told("detected", appLabel(call.app) + " call seen", outsideOr(call.via, ""));
    }
    return told("watch", "Watching for calls", ["A call in " + watchedNames(settings) + " is recorded by itself."]);
  };

  // The text cut to `width` at its end or in its middle, never inside a
  // character: the search runs over code points, not UTF-16 units.
  const shorten = (text, width, measure, where) => {
    if (measure(text) <= width) return text;
    const points = Array.from(text);
    const keep = (n) => {
      if (where === "middle") {
        const head = points.slice(0, Math.ceil(n / 2)).join("").replace(/\s+$/u, "");
        const tail = points.slice(points.length - Math.floor(n / 2)).join("").replace(/^\s+/u, "");
        return head + "…" + tail;
      }
      return points.slice(0, n).join("").replace(/\s+$/u, "") + "…";
    };
    let lo = 0;
    let hi = points.length - 1;
    while (lo < hi) {
      const mid = Math.ceil((lo + hi) / 2);
      if (measure(keep(mid)) <= width) lo = mid;
      else hi = mid - 1;
    }
    return keep(Math.max(lo, 0));
  };

  const fitLabels = (items, width, measure) => {
    const labels = (where) =>
      items.map((item) => {
        const name = String(item[0] === undefined || item[0] === null ? "" : item[0]);
        const suffix = String(item[1] === undefined || item[1] === null ? "" : item[1]);
        return shorten(name, width - measure(suffix), measure, where) + suffix;
      });
    const ends = labels("end");
    const counts = new Map();
    for (const label of ends) counts.set(label, (counts.get(label) || 0) + 1);
    if (ends.every((label) => counts.get(label) === 1)) return ends;
    const middles = labels("middle");
    return ends.map((label, i) => (counts.get(label) > 1 ? middles[i] : label));
  };

  window.T = Object.freeze({
    inApp,
    LANGUAGES,
    WATCHABLE,
    invoke,
    listen,
    $: (id) => document.getElementById(id),
    linkWords,
    notetakerOf,
    canCapture,
    canCoach,
    notesSessionOf,
    notesPath,
    faces,
    appLabel,
    accountSettingLabel,
    watchedNames,
    fmtElapsed,
    fmtMinutes,
    liveWords,
    modelWords,
    describe,
    outside,
    plainWords,
    putWords,
    waitingTitle,
    fitLabels,
    icons,
  });
})();
