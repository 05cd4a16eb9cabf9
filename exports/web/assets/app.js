// The host's page: "/" is the overview of every UPS, "/ups/NAME" one UPS's
// history. Plain DOM and SVG, no library; everything it reads is the JSON
// API of the same host.
"use strict";

const SVGNS = "http://www.w3.org/2000/svg";
const main = document.getElementById("main");

function h(tag, attrs, ...kids) {
  const svg = ["svg", "path", "rect", "line", "text", "g", "polyline", "circle"].includes(tag);
  const e = svg ? document.createElementNS(SVGNS, tag) : document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "text") e.textContent = v;
    else e.setAttribute(k, v);
  }
  for (const k of kids.flat()) if (k !== null && k !== undefined) e.append(k);
  return e;
}

function slug(words) { return "s-" + words.replace(/ /g, "-"); }

function fmt(v, unit, digits) {
  if (v === null || v === undefined) return h("span", { class: "na", text: "n/a" });
  return (digits === undefined ? String(v) : v.toFixed(digits)) + (unit ? " " + unit : "");
}

// One time format on the whole page, the events table's: 24-hour, the
// date as year-month-day.
function pad2(n) { return String(n).padStart(2, "0"); }
function clock(d, seconds) {
  return pad2(d.getHours()) + ":" + pad2(d.getMinutes()) + (seconds ? ":" + pad2(d.getSeconds()) : "");
}
function day(d) { return d.getFullYear() + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate()); }

// "YYYY-MM-DD HH:MM" of local time in seconds; null when it is not that.
function localSeconds(text) {
  const m = /^\s*(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})\s*$/.exec(text);
  if (!m) return null;
  const [y, mo, d, hh, mi] = m.slice(1).map(Number);
  const t = new Date(y, mo - 1, d, hh, mi);
  if (t.getFullYear() !== y || t.getMonth() !== mo - 1 || t.getDate() !== d || t.getHours() !== hh ||
      t.getMinutes() !== mi) return null;
  return Math.floor(t.getTime() / 1000);
}

function duration(s) {
  if (s === null || s === undefined) return "n/a";
  if (s < 0) return "ahead of the host clock";
  if (s < 120) return s + " s";
  if (s < 7200) return Math.floor(s / 60) + " min";
  if (s < 172800) return Math.floor(s / 3600) + " h " + Math.floor((s % 3600) / 60) + " min";
  return Math.floor(s / 86400) + " d";
}

async function getJson(url) {
  const r = await fetch(url, { cache: "no-store", credentials: "same-origin" });
  if (!r.ok) throw new Error(url + ": " + r.status + " " + (await r.text()).trim());
  return r.json();
}

// An arc gauge of a value from 0 to `full`; a stale one in grey, so an old
// full charge does not look like a current one.
function gauge(label, value, full, text, cls, reading, stale) {
  const r = 40, cx = 50, cy = 50;
  const f = value === null ? 0 : Math.max(0, Math.min(1, value / full));
  const a = Math.PI * (1 - f);
  const x = cx + r * Math.cos(a), y = cy - r * Math.sin(a);
  const arc = (x1, y1) => `M ${cx - r} ${cy} A ${r} ${r} 0 0 1 ${x1.toFixed(2)} ${y1.toFixed(2)}`;
  const colour = value === null || stale ? "#b0bec5" : f < 0.25 ? "#c62828" : f < 0.5 ? "#e68a00" : "#2e7d32";
  return h("div", { class: "gauge " + (cls || ""), "data-reading": reading },
    h("svg", { viewBox: "0 0 100 60", role: "img", "aria-label": label },
      h("path", { d: arc(cx + r, cy), fill: "none", stroke: "#eceff1", "stroke-width": 10 }),
      f > 0 ? h("path", { d: arc(x, y), fill: "none", stroke: colour, "stroke-width": 10 }) : null,
      h("text", { x: 50, y: 48, "text-anchor": "middle", "font-size": 14, fill: "#1d1f23", text: text })),
    h("div", { class: "label", text: label }));
}

function loadBar(phase, r) {
  const name = "output." + phase + ".power.percent";
  const v = r[name] === undefined ? null : r[name];
  const f = v === null ? 0 : Math.max(0, Math.min(1, v / 100));
  const cls = v === null ? "" : v > 100 ? "over" : v > 80 ? "high" : "";
  const fill = h("div", { class: "fill " + cls });
  fill.style.width = (f * 100).toFixed(1) + "%";
  return h("div", { class: "bar", "data-reading": name },
    h("span", { text: phase }), h("div", { class: "track" }, fill),
    h("span", { class: "v" }, fmt(v, "%")));
}

function tile(u, dec) {
  const r = u.readings;
  // As the UPS sent them: 221.0 stays 221.0.
  const v = (n, unit) => fmt(r[n], unit, dec[n]);
  const row = (label, names, unit) => h("tr", {}, h("th", { text: label }),
    names.map((n) => h("td", { "data-reading": n }, v(n, unit))));
  const runtime = r["battery.runtime"];
  const charge = r["battery.charge"];
  const stale = u.state === "stale";
  const plots = "/ups/" + encodeURIComponent(u.name);
  return h("section", { class: "tile " + slug(u.state), "data-ups": u.name, "data-state": u.state,
                        "data-status": u.status },
    h("h2", {}, h("a", { href: plots, text: u.name }),
      h("span", { class: "state", text: u.state })),
    // The readings of a stale UPS are its last ones: greyed, under their age.
    stale && u.age !== null ? h("div", { class: "stale-age", text: "last read " + duration(u.age) + " ago" }) : null,
    h("div", { class: "gauges" },
      gauge("battery charge", charge, 100, charge === null ? "n/a" : fmt(charge, "%", dec["battery.charge"]),
            "charge", "battery.charge", stale),
      gauge("runtime", runtime, 3600, runtime === null ? "n/a" : duration(runtime), "runtime",
            "battery.runtime", stale)),
    h("div", { class: "bars" }, ["L1", "L2", "L3"].map((p) => loadBar(p, r))),
    h("table", { class: "readings" },
      h("tr", {}, h("th"), h("th", { text: "L1" }), h("th", { text: "L2" }), h("th", { text: "L3" })),
      row("input", ["input.L1-N.voltage", "input.L2-N.voltage", "input.L3-N.voltage"], "V"),
      row("output", ["output.L1-N.voltage", "output.L2-N.voltage", "output.L3-N.voltage"], "V"),
      h("tr", {}, h("th", { text: "frequency" }), h("td", { "data-reading": "input.frequency" }, v("input.frequency", "Hz")),
        h("th", { text: "temp." }), h("td", { "data-reading": "ups.temperature" }, v("ups.temperature", "°C")))),
    h("div", { class: "age" }, u.age === null ? "no record yet" :
      "record " + duration(u.age) + " old" + (u.restored ? " (kept from before the start)" : "") +
      (u.port_open ? "" : ", port lost")),
    h("a", { class: "plots", href: plots, text: "plots and events" }),
    u.alarms.length ? h("ul", { class: "alarms" }, u.alarms.map((a) =>
      h("li", { "data-alarm": a.signal, text: a.text }))) : null);
}

// Which unit the page is of, in the header and the window's title.
function showTitle(title, what) {
  document.getElementById("home").textContent = title;
  document.title = what ? what + " — " + title : title;
}

async function overview() {
  let wait = 2000;
  const tick = async () => {
    try {
      const t0 = performance.now();
      const d = await getJson("/api/ups");
      showTitle(d.title, "");
      const grid = h("div", { class: "tiles" }, d.upses.map((u) => tile(u, d.decimals)));
      main.replaceChildren(d.upses.length ? grid : h("p", { class: "note", text: "No UPS is polled." }));
      document.getElementById("updated").textContent = "updated " + clock(new Date(), true);
      document.body.dataset.renderMs = (performance.now() - t0).toFixed(1);
      document.body.dataset.updates = String(Number(document.body.dataset.updates || 0) + 1);
      if (!document.body.dataset.shownAt) document.body.dataset.shownAt = performance.now().toFixed(1);
      // Twice per interval: a change shows within one.
      wait = Math.max(1000, d.interval * 500);
    } catch (e) {
      main.replaceChildren(h("p", { class: "error", text: String(e.message || e) }));
    }
    setTimeout(tick, wait);
  };
  tick();
}

// --- one UPS's history --------------------------------------------------

const PLOTS = [
  { title: "Input voltage", unit: "V", series: ["input.L1-N.voltage", "input.L2-N.voltage", "input.L3-N.voltage"] },
  { title: "Output voltage", unit: "V", series: ["output.L1-N.voltage", "output.L2-N.voltage", "output.L3-N.voltage"] },
  { title: "Frequency", unit: "Hz", series: ["input.frequency", "output.frequency"] },
  // A load from none to full, and beyond when it is an overload.
  { title: "Load", unit: "%", series: ["output.L1.power.percent", "output.L2.power.percent", "output.L3.power.percent"],
    fixed: [0, 100], grow: true },
  { title: "Battery charge", unit: "%", series: ["battery.charge"], fixed: [0, 100] },
  { title: "Battery voltage", unit: "V", series: ["battery.voltage"] },
  { title: "Temperature", unit: "°C", series: ["ups.temperature"] },
];
const COLOURS = ["#1e88e5", "#43a047", "#8e24aa"];
const RANGES = [["1 hour", 3600], ["24 hours", 86400], ["7 days", 7 * 86400]];

function timeTicks(since, until, n) {
  const steps = [60, 300, 900, 1800, 3600, 3 * 3600, 6 * 3600, 12 * 3600, 86400, 2 * 86400];
  const span = until - since;
  const step = steps.find((s) => span / s <= n) || 7 * 86400;
  const tz = new Date(since * 1000).getTimezoneOffset() * 60;
  const out = [];
  for (let t = Math.ceil((since - tz) / step) * step + tz; t <= until; t += step) out.push(t);
  return { ticks: out, step };
}

function tickText(t, step) {
  const d = new Date(t * 1000);
  return step >= 86400 ? day(d) : step >= 6 * 3600 ? day(d).slice(5) + " " + clock(d) : clock(d);
}

// A step of 1, 2 or 5 times a power of ten that cuts `span` in at most `n`.
function niceStep(span, n) {
  const raw = span / Math.max(1, n);
  const p = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 5]) if (m * p >= raw * (1 - 1e-9)) return m * p;
  return 10 * p;
}

// The value axis of a plot over readings from lo to hi: a fixed range where
// the quantity has one (a charge is 0 to 100; `grow` lets readings beyond
// it widen it), else the readings' own, padded, never padded across zero
// (readings of 0 to 230 V draw from 0, not from -18), and at least a little
// wide so a flat line sits in the middle. The ends fall on ticks; every
// tick's label is told apart from its neighbours' by enough decimals.
function valueAxis(lo, hi, plot, n) {
  let a, b;
  if (plot && plot.fixed) {
    [a, b] = plot.fixed;
    if (plot.grow && lo < a) a = lo;
    if (plot.grow && hi > b) b = hi;
  } else {
    const least = Math.max(1, 0.02 * Math.max(Math.abs(lo), Math.abs(hi)));
    const positive = lo >= 0, negative = hi <= 0;
    if (hi - lo < least) {
      const mid = (lo + hi) / 2;
      lo = mid - least / 2; hi = mid + least / 2;
      if (positive && lo < 0) { lo = 0; hi = least; }
      if (negative && !positive && hi > 0) { hi = 0; lo = -least; }
    }
    const pad = (hi - lo) * 0.08;
    a = positive ? Math.max(0, lo - pad) : lo - pad;
    b = negative && !positive ? Math.min(0, hi + pad) : hi + pad;
  }
  const step = niceStep(b - a, n || 5);
  const first = Math.floor(a / step + 1e-9), last = Math.ceil(b / step - 1e-9);
  const decimals = Math.max(0, -Math.floor(Math.log10(step) + 1e-9));
  const ticks = [];
  for (let k = first; k <= last; k++) ticks.push({ v: k * step, text: (k * step).toFixed(decimals) });
  // -0.0 reads as 0.0.
  for (const t of ticks) if (/^-0(\.0*)?$/.test(t.text)) t.text = t.text.slice(1);
  return { lo: first * step, hi: last * step, step, ticks };
}

function drawPlot(p, d, alarms, width) {
  const H = 200, L = 46, R = 8, T = 8, B = 22;
  const W = Math.max(200, width);
  const x = (t) => L + ((t - d.since) / Math.max(1, d.until - d.since)) * (W - L - R);
  let lo = Infinity, hi = -Infinity;
  for (const s of p.series) {
    const ser = d.series[s];
    for (let i = 0; i < d.t.length; i++) {
      if (ser.min[i] !== null) lo = Math.min(lo, ser.min[i]);
      if (ser.max[i] !== null) hi = Math.max(hi, ser.max[i]);
    }
  }
  const svg = h("svg", { class: "plot", viewBox: `0 0 ${W} ${H}`, preserveAspectRatio: "none",
                         "data-plot": p.title, "data-columns": d.t.length });
  for (const [from, to] of d.on_battery)
    svg.append(h("rect", { class: "ob", x: x(from), y: T, width: Math.max(1, x(to) - x(from)), height: H - T - B }));
  for (const [from, to] of d.low_battery)
    svg.append(h("rect", { class: "lb", x: x(from), y: T, width: Math.max(1, x(to) - x(from)), height: H - T - B }));
  const { ticks, step } = timeTicks(d.since, d.until, Math.floor(W / 90));
  for (const t of ticks) {
    svg.append(h("line", { class: "grid", x1: x(t), x2: x(t), y1: T, y2: H - B }));
    svg.append(h("text", { x: x(t), y: H - 6, "text-anchor": "middle", text: tickText(t, step) }));
  }
  if (lo === Infinity) {
    svg.append(h("text", { x: W / 2, y: H / 2, "text-anchor": "middle", text: "no records in this range" }));
    svg.dataset.points = "0";
    return svg;
  }
  const axis = valueAxis(lo, hi, p, 5);
  lo = axis.lo; hi = axis.hi;
  const y = (v) => T + (1 - (v - lo) / (hi - lo)) * (H - T - B);
  for (const tick of axis.ticks) {
    svg.append(h("line", { class: "grid", x1: L, x2: W - R, y1: y(tick.v), y2: y(tick.v) }));
    svg.append(h("text", { class: "ytick", x: L - 4, y: y(tick.v) + 3, "text-anchor": "end", text: tick.text }));
  }
  for (const a of alarms)
    svg.append(h("line", { class: "alarm", x1: x(a.at), x2: x(a.at), y1: T, y2: H - B, "data-event": a.kind }));
  // A gap: more than two columns, or three times the usual spacing of the
  // records when they are sparser than the columns.
  const diffs = [];
  for (let i = 1; i < d.t.length; i++) diffs.push(d.t[i] - d.t[i - 1]);
  diffs.sort((a, b) => a - b);
  const usual = diffs.length ? diffs[Math.floor(diffs.length / 2)] : d.step;
  const maxGap = Math.max(2 * d.step, 3 * usual);
  let points = 0;
  p.series.forEach((s, k) => {
    const ser = d.series[s];
    // The band from each column's min to its max, and its mid line; a gap
    // breaks both.
    let band = "", line = "", up = [], down = [];
    const flush = () => {
      if (up.length) band += "M" + up.join("L") + "L" + down.reverse().join("L") + "Z";
      up = []; down = [];
    };
    let prev = null;
    for (let i = 0; i < d.t.length; i++) {
      if (ser.min[i] === null) continue;
      const t = d.t[i] + d.step / 2;
      const gap = prev !== null && d.t[i] - prev > maxGap;
      if (gap) flush();
      const X = x(t).toFixed(1);
      up.push(X + " " + y(ser.max[i]).toFixed(1));
      down.push(X + " " + y(ser.min[i]).toFixed(1));
      line += (prev === null || gap ? "M" : "L") + X + " " + y((ser.min[i] + ser.max[i]) / 2).toFixed(1);
      prev = d.t[i];
      points++;
    }
    flush();
    svg.append(h("path", { d: band, fill: COLOURS[k], "fill-opacity": 0.25, stroke: "none", "data-series": s + ".band" }));
    svg.append(h("path", { d: line, fill: "none", stroke: COLOURS[k], "stroke-width": 1.2, "data-series": s }));
  });
  svg.dataset.points = String(points);
  return svg;
}

// --- commands to one UPS -----------------------------------------------

// The buttons' words, in the order shown; a command the user may not send
// has no button.
const COMMANDS = [
  ["test.battery.start.quick", "quick test"],
  ["test.battery.start.deep", "deep test"],
  ["test.battery.start", "test for"],
  ["test.battery.stop", "stop test"],
  ["beeper.toggle", "toggle beeper"],
  ["beeper.enable", "beeper on"],
  ["beeper.disable", "beeper off"],
  ["shutdown.stayoff", "shut down, stay off"],
  ["shutdown.return", "shut down and return"],
  ["shutdown.stop", "cancel shutdown"],
];

// What a shutdown does, in the words of the confirmation.
function shutdownText(ups, command, delays) {
  const off = delays ? delays.shutdown + " s" : "its shutdown delay";
  const back = command === "shutdown.return"
    ? " and turns it back on " + (delays ? delays.start + " s" : "its start delay") + " after that"
    : " and keeps it off until someone turns it on";
  return "Shut down " + ups + "? The UPS turns its load off in " + off + back + ".";
}

// Whether the user confirms, in a dialog of the page's own (a test reads
// and clicks it as a person would).
function confirmDialog(text, yes) {
  return new Promise((resolve) => {
    const dlg = h("dialog", { id: "confirm", class: "confirm" },
      h("p", { class: "question", text }),
      h("div", { class: "answers" },
        h("button", { type: "button", "data-answer": "cancel", text: "cancel" }),
        h("button", { type: "button", "data-answer": "confirm", class: "danger", text: yes })));
    const done = (ok) => { dlg.close(); dlg.remove(); resolve(ok); };
    dlg.querySelector('[data-answer="cancel"]').onclick = () => done(false);
    dlg.querySelector('[data-answer="confirm"]').onclick = () => done(true);
    dlg.addEventListener("cancel", (e) => { e.preventDefault(); done(false); });
    document.body.append(dlg);
    dlg.showModal();
  });
}

async function postJson(url, body, token) {
  const headers = { "Content-Type": "application/json" };
  if (token) headers["X-Jx3-Token"] = token;
  const r = await fetch(url, { method: "POST", credentials: "same-origin", cache: "no-store",
                               headers, body: JSON.stringify(body) });
  let j = null;
  try { j = await r.json(); } catch (e) { j = { error: r.status + " " + r.statusText }; }
  return { status: r.status, ok: r.ok, body: j };
}

// Where the page keeps the token of its login: this origin's storage, which
// no other page (nor a server on another port) reads.
const TOKEN_KEY = "jx3-token";

// The commands box of a UPS's page: a login form, then the buttons of the
// commands the user may send, and what became of the last one sent.
// Nothing at all when the host takes no commands.
function commandsBox(name, changed) {
  const box = h("div", { class: "commands", id: "commands", hidden: true });
  const outcome = h("p", { class: "outcome", id: "cmd-outcome" });
  let session = null, list = null, polling = 0;
  const base = "/api/ups/" + encodeURIComponent(name);

  const show = (attrs, text) => {
    for (const k of ["id", "command", "outcome", "final", "status"]) delete outcome.dataset[k];
    Object.assign(outcome.dataset, attrs);
    outcome.textContent = text;
  };

  const follow = async (id, command) => {
    const mine = ++polling;
    let seen = 0;
    // A command ends within a few rounds; the page stops asking after a while.
    for (let i = 0; i < 300 && mine === polling; i++) {
      let c;
      try { c = await getJson("/api/commands/" + id); } catch (e) { break; }
      const last = c.outcomes.length ? c.outcomes[c.outcomes.length - 1] : null;
      show({ id: String(id), command, outcome: c.outcome, final: c.final ? "1" : "0" },
        command + " (command " + id + "): " + c.outcome + (last && last.detail ? ", " + last.detail : ""));
      // A new outcome is a new row of the events table.
      if (c.outcomes.length !== seen) { seen = c.outcomes.length; changed(); }
      if (c.final) return;
      await new Promise((r) => setTimeout(r, 1000));
    }
  };

  const send = async (command, value) => {
    if (command.startsWith("shutdown.") && command !== "shutdown.stop") {
      const ok = await confirmDialog(shutdownText(name, command, list.delays), "shut down " + name);
      if (!ok) { show({ command, outcome: "cancelled" }, command + ": not sent"); return; }
    }
    const body = value === undefined ? { command } : { command, value };
    const r = await postJson(base + "/command", body, localStorage.getItem(TOKEN_KEY));
    if (!r.ok) {
      show({ command, outcome: "refused", status: String(r.status) },
        command + ": refused (" + r.status + "): " + (r.body.error || ""));
      if (r.status === 401) { localStorage.removeItem(TOKEN_KEY); render(); }
      return;
    }
    show({ id: String(r.body.id), command, outcome: "queued", final: "0" },
      command + " (command " + r.body.id + "): queued");
    follow(r.body.id, command);
  };

  const loginForm = () => {
    const user = h("input", { type: "text", name: "user", autocomplete: "username", placeholder: "user", id: "login-user" });
    const pass = h("input", { type: "password", name: "password", autocomplete: "current-password", placeholder: "password", id: "login-password" });
    const why = h("span", { class: "error", id: "login-error" });
    const form = h("form", { class: "login", id: "login" },
      h("span", { text: "Log in to send commands:" }), user, pass,
      h("button", { type: "submit", text: "log in" }), why);
    form.onsubmit = async (e) => {
      e.preventDefault();
      const r = await postJson("/api/login", { user: user.value, password: pass.value });
      pass.value = "";
      if (!r.ok) { why.textContent = r.body.error || String(r.status); return; }
      localStorage.setItem(TOKEN_KEY, r.body.token);
      render();
    };
    return form;
  };

  const buttons = () => {
    const may = new Set(list.commands.map((c) => c.name));
    const row = h("div", { class: "buttons" });
    for (const [command, label] of COMMANDS) {
      if (!may.has(command)) continue;
      const c = list.commands.find((x) => x.name === command);
      if (c.value) {
        const minutes = h("input", { type: "number", min: c.value.low, max: c.value.high, value: 1,
                                     id: "test-minutes", "aria-label": "minutes" });
        const b = h("button", { type: "button", "data-command": command, title: c.desc, text: label });
        b.onclick = () => send(command, minutes.value);
        row.append(h("span", { class: "group" }, b, minutes, h("span", { text: "min" })));
      } else {
        const b = h("button", { type: "button", "data-command": command, title: c.desc, text: label,
                                class: c.shutdown ? "danger" : null });
        b.onclick = () => send(command);
        row.append(b);
      }
    }
    return row;
  };

  const render = async () => {
    try {
      [session, list] = await Promise.all([getJson("/api/session"), getJson(base + "/commands")]);
    } catch (e) {
      box.hidden = true;
      return;
    }
    box.dataset.user = session.user || "";
    if (!list.allowed) { box.hidden = true; box.replaceChildren(); return; }
    box.hidden = false;
    if (!session.users) {
      box.replaceChildren(h("p", { class: "note",
        text: "No user is configured (nutUsers): no command can be sent from this page." }));
      return;
    }
    // Logged in elsewhere but no token here (the token is only in the
    // login's answer): a login again.
    if (!session.user || !localStorage.getItem(TOKEN_KEY)) {
      box.dataset.user = "";
      box.replaceChildren(loginForm(), outcome);
      return;
    }
    const out = h("button", { type: "button", id: "logout", text: "log out" });
    out.onclick = async () => {
      await postJson("/api/logout", {});
      localStorage.removeItem(TOKEN_KEY);
      render();
    };
    const who = h("div", { class: "who" }, h("span", { text: "Commands as " + session.user }), out);
    box.replaceChildren(who, list.commands.length ? buttons()
      : h("p", { class: "note", text: session.user + " may send no commands to " + name + "." }), outcome);
  };
  render();
  return box;
}

async function detail(name) {
  document.getElementById("where").textContent = name;
  document.title = name;
  getJson("/api/ups").then((d) => showTitle(d.title, name), () => {});
  const params = new URLSearchParams(location.search);
  let span = Number(params.get("span")) || 3600;
  let custom = params.has("since") && params.has("until")
    ? [Number(params.get("since")), Number(params.get("until"))] : null;
  const bar = h("div", { class: "ranges" });
  const plots = h("div", { class: "plots" });
  const events = h("div", { class: "eventsbox" });
  let draw = null;
  const commands = commandsBox(name, () => { if (draw) draw(); });
  main.replaceChildren(commands, bar, plots, events);
  // Text, not the browser's date picker, whose clock follows its locale.
  const local = (t) => { const d = new Date(t * 1000); return day(d) + " " + clock(d); };
  const box = (id) => h("input", { type: "text", id, size: 16, placeholder: "YYYY-MM-DD HH:MM",
                                   pattern: "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}" });
  const from = box("from"), to = box("to");
  draw = async () => {
    const t0 = performance.now();
    const now = Math.floor(Date.now() / 1000);
    const [since, until] = custom || [now - span, now];
    from.value = local(since); to.value = local(until);
    for (const b of bar.querySelectorAll("button[data-span]"))
      b.classList.toggle("on", !custom && Number(b.dataset.span) === span);
    const width = Math.round(Math.max(400, plots.clientWidth / (plots.clientWidth > 1100 ? 2 : 1) - 20));
    const step = Math.max(1, Math.ceil((until - since) / (width - 54)));
    const want = PLOTS.flatMap((p) => p.series).join(",");
    const base = "/api/ups/" + encodeURIComponent(name);
    try {
      const [d, ev] = await Promise.all([
        getJson(`${base}/history?since=${since}&until=${until}&step=${step}&readings=${want}`),
        getJson(`/api/events?ups=${encodeURIComponent(name)}&since=${since}&until=${until}`)]);
      const marks = ev.events.filter((e) => e.kind.startsWith("alarm"));
      plots.replaceChildren(...PLOTS.map((p) => h("div", { class: "plotbox" },
        h("h3", { text: `${p.title} (${p.unit})` }),
        h("div", { class: "legend" }, p.series.map((s, k) => {
          const b = h("b", { text: "■ " });
          b.style.color = COLOURS[k];
          return h("span", {}, b, s);
        })),
        drawPlot(p, d, marks, width))));
      const rows = ev.events.slice().reverse().map((e) => h("tr", { "data-kind": e.kind },
        h("td", { text: e.time }), h("td", { text: e.kind }), h("td", { text: e.detail })));
      events.replaceChildren(h("h3", { text: "Events" }), rows.length
        ? h("table", { class: "events" }, h("tr", {}, h("th", { text: "time" }), h("th", { text: "event" }), h("th", { text: "detail" })), rows)
        : h("p", { class: "note", text: "No events in this range." }));
      document.getElementById("updated").textContent = d.t.length + " columns of " + d.step + " s";
      document.body.dataset.renderMs = (performance.now() - t0).toFixed(1);
      document.body.dataset.shownAt = performance.now().toFixed(1);
      document.body.dataset.ready = "1";
    } catch (e) {
      plots.replaceChildren(h("p", { class: "error", text: String(e.message || e) }));
      document.body.dataset.ready = "error";
    }
  };
  for (const [label, s] of RANGES) {
    const b = h("button", { "data-span": s, text: label });
    b.onclick = () => { span = s; custom = null; draw(); };
    bar.append(b);
  }
  const apply = h("button", { text: "show" });
  apply.onclick = () => {
    const a = localSeconds(from.value), b = localSeconds(to.value);
    if (a !== null && b !== null && a < b) { custom = [Math.floor(a), Math.floor(b)]; draw(); }
  };
  bar.append(h("span", { text: "from" }), from, h("span", { text: "to" }), to, apply);
  draw();
}

// The pure parts, for the page's own tests in the browser.
window.jx3Page = { valueAxis, niceStep, timeTicks, tickText, clock, day, localSeconds, duration, PLOTS };

const m = location.pathname.match(/^\/ups\/([^/]+)$/);
if (m) detail(decodeURIComponent(m[1])); else overview();
