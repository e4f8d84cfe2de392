// The page's side of the desktop bench, put into the page by the e2e program's
// script hook. Every report is the name of a command the shell does not know
// ("bench <name> <json>"), which the call log keeps.
(() => {
  const send = (name, value) =>
    window.webkit.messageHandlers.rurov.postMessage({ cmd: "bench " + name + " " + JSON.stringify(value), args: {} });
  const painted = (fn) => requestAnimationFrame(() => setTimeout(fn, 0));
  const heading = () => document.querySelector("main h1")?.textContent ?? "";
  const centre = (el) => { if (!el) return null; const r = el.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; };
  let ready = false;
  // The Overview's first frame.
  const first = () => heading() === "Обзор" ? painted(() => send("overview", { at: Date.now() })) : requestAnimationFrame(first);
  first();
  // The first click that reaches a drawn Overview.
  document.addEventListener("click", () => {
    if (!ready && heading() === "Обзор") { ready = true; painted(() => send("ready", { at: Date.now() })); }
  }, true);
  // A view or tab drawn after its button was clicked.
  document.addEventListener("click", (e) => {
    const button = e.target.closest?.("nav button, [role=tab]");
    if (!button) return;
    const tab = button.getAttribute("role") === "tab";
    const label = tab ? button.firstChild.textContent : button.textContent.replace(/[0-9]+$/, "");
    const shown = () => tab ? button.getAttribute("aria-selected") === "true"
                            : heading() === label && (label !== "История" || document.querySelector("main li"));
    const wait = () => shown() ? painted(() => send("drawn", { label, at: Date.now(), rows: document.querySelectorAll("main li").length }))
                               : requestAnimationFrame(wait);
    wait();
  }, true);
  // A key typed into the link field, painted.
  document.addEventListener("input", (e) => {
    if (e.target.getAttribute?.("aria-label") !== "Ссылка на видео") return;
    const length = e.target.value.length;
    painted(() => send("typed", { at: Date.now(), length }));
  }, true);
  // Keys typed into the History search: each value the field painted
  // ("searched"), and the first frame in which every row of the list holds
  // the field's value ("listed"), looked for in each frame from a key until
  // the list has caught up with the field.
  const SEARCH = 'input[aria-label="Поиск по истории"]';
  let looking = false;
  let listedFor = "";
  const caught_up = () => {
    const field = document.querySelector(SEARCH);
    const q = field ? field.value.trim().toLowerCase() : "";
    const rows = [...document.querySelectorAll("main li")];
    if (q !== "" && q !== listedFor && rows.length > 0 && rows.every((li) => li.textContent.toLowerCase().includes(q))) {
      listedFor = q;
      const value = field.value;
      painted(() => send("listed", { at: Date.now(), value, rows: rows.length }));
    }
    looking = q !== "" && q !== listedFor;
    if (looking) requestAnimationFrame(caught_up);
  };
  document.addEventListener("input", (e) => {
    if (!e.target.matches?.(SEARCH)) return;
    const value = e.target.value;
    painted(() => send("searched", { at: Date.now(), value }));
    if (value.trim() === "") listedFor = "";
    if (!looking) { looking = true; requestAnimationFrame(caught_up); }
  }, true);
  // F8: scroll the page area a frame at a time and report the frames.
  document.addEventListener("keydown", (e) => {
    if (e.key !== "F8") return;
    e.preventDefault();
    const main = document.querySelector("main");
    const frames = [];
    let last = null;
    const step = (t) => {
      if (last !== null) frames.push(t - last);
      last = t;
      main.scrollTop += 90;
      if (frames.length < 300) requestAnimationFrame(step);
      else send("frames", { frames, top: main.scrollTop, rows: main.querySelectorAll("li").length });
    };
    requestAnimationFrame(step);
  }, true);
  // Where things are, looked at every half second and sent when changed.
  let last = "";
  const look = () => {
    const state = JSON.stringify({
      heading: heading(),
      nav: Object.fromEntries([...document.querySelectorAll("nav button")].map((b) => [b.textContent.replace(/[0-9]+$/, ""), centre(b)])),
      tabs: Object.fromEntries([...document.querySelectorAll("main [role=tab]")].map((t) => [t.firstChild.textContent, centre(t)])),
      field: centre(document.querySelector('input[aria-label="Ссылка на видео"]')),
      search: centre(document.querySelector(SEARCH)),
      rows: document.querySelectorAll("main li").length,
      buttons: Object.fromEntries([...document.querySelectorAll("main button")].filter((b) => b.textContent).map((b) => [b.textContent, centre(b)])),
      cleared: heading() === "История" && (document.querySelector("main")?.textContent ?? "").includes("История пока пуста"),
    });
    if (state !== last) send("state", JSON.parse(state));
    last = state;
  };
  // The core's events handed to the page, by name (the shell calls the
  // page's handler by this name, which is wrapped here whenever it is set);
  // F7 reports the counts so far.
  const events = {};
  let deliver = window.__RUROV_EVENT__;
  Object.defineProperty(window, "__RUROV_EVENT__", {
    configurable: true,
    get: () => (name, payload) => {
      events[name] = (events[name] ?? 0) + 1;
      return deliver?.(name, payload);
    },
    set: (handler) => { deliver = handler; },
  });
  // The engine's transitions started, by property (each keeps the window
  // drawing frames while it runs).
  document.addEventListener("transitionrun", (e) => {
    const key = "transition " + e.propertyName;
    events[key] = (events[key] ?? 0) + 1;
  }, true);
  // And the changes made to the document (nodes, attributes, texts).
  let mutations = 0;
  new MutationObserver((records) => { mutations += records.length; })
    .observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  document.addEventListener("keydown", (e) => {
    if (e.key !== "F7") return;
    e.preventDefault();
    send("events", { at: Date.now(), events, mutations });
  }, true);
  // F9: the watch stops (or starts again), timer and all, so that the
  // program at rest is measured without the probe's own work.
  let watch = setInterval(look, 500);
  document.addEventListener("keydown", (e) => {
    if (e.key !== "F9") return;
    e.preventDefault();
    if (watch === null) {
      watch = setInterval(look, 500);
    } else {
      clearInterval(watch);
      watch = null;
    }
  }, true);
})();
