// What the page makes of finished tests: the headline figures with their
// notes, the units they are shown in, the checks on form values, the agent's
// busy state, and the history's JSON and CSV. No DOM here, so that node can
// test it directly.
import { keyMap, parseRoute, parseFirewall, KEEPALIVE_TESTS } from "./tarn-protocol.mjs";

// ---------------------------------------------------------------- units

// A rate in kbit/s as the page shows it: Gbit/s or Mbit/s with about three
// significant digits, kbit/s below 1 Mbit/s.
export function formatRate(kbps) {
  const n = Number(kbps);
  if (kbps === null || kbps === undefined || kbps === "" || !Number.isFinite(n) || n < 0)
    return "";
  // Where Mbit/s would round to 1000, Gbit/s reads better.
  if (n >= 999500)
    return (n / 1000000).toFixed(n >= 100000000 ? 0 : n >= 10000000 ? 1 : 2) + " Gbit/s";
  if (n >= 1000)
    return (n / 1000).toFixed(n >= 100000 ? 0 : n >= 10000 ? 1 : 2) + " Mbit/s";
  return Math.round(n) + " kbit/s";
}

// A direction letter or word of the agent's messages, as the page names it.
export function directionName(letter) {
  return { d: "download", u: "upload", down: "download", up: "upload" }[letter] || letter;
}

// Milliseconds: two decimals below 1 ms, one below 100 ms, whole above.
export function formatMs(ms) {
  const n = Number(ms);
  if (ms === null || ms === undefined || ms === "" || !Number.isFinite(n))
    return "";
  if (Number.isInteger(n))
    return n + " ms";
  return (Math.abs(n) < 1 ? n.toFixed(2) : Math.abs(n) < 100 ? n.toFixed(1) : n.toFixed(0)) + " ms";
}

// Latency under load: one decimal below 10 ms, whole ms from there on; an
// increase carries its sign (a true minus, so that no "-1" reads as "none").
export function formatLulMs(ms, { signed = false } = {}) {
  const n = Number(ms);
  if (ms === null || ms === undefined || ms === "" || typeof ms === "boolean" || !Number.isFinite(n))
    return "";
  const tenths = Math.round(Math.abs(n) * 10) / 10;
  const text = tenths < 10 ? tenths.toFixed(1) : String(Math.round(Math.abs(n)));
  const zero = Number(text) === 0;
  const sign = n < 0 && !zero ? "\u2212" : signed && !zero ? "+" : "";
  return sign + text + " ms";
}

// A number from a result text, or null for the agent's "not available"
// values: absent, empty, "error", or the -1 that stands for "none".
export function figure(value, { negativeOk = false } = {}) {
  if (value === undefined || value === null || value === "" || value === "error")
    return null;
  const n = Number(value);
  if (!Number.isFinite(n))
    return null;
  if (!negativeOk && n < 0)
    return null;
  return n;
}

// ---------------------------------------------------------------- headline figures

// The headline figures, in display order. Values are kept in these units
// (the same in the history, the JSON and the CSV).
export const HEADLINES = [
  { key: "download_mbps", label: "Download", kind: "rate" },
  { key: "upload_mbps", label: "Upload", kind: "rate" },
  { key: "latency_ms", label: "Latency", kind: "ms" },
  { key: "lul_grade", label: "Latency under load", kind: "grade" },
  { key: "jitter_ms", label: "Jitter", kind: "ms" },
  { key: "loss_pct", label: "Packet loss", kind: "pct" },
  { key: "mos", label: "Call quality (MOS)", kind: "mos" },
  { key: "hops", label: "Hops to the server", kind: "count" },
  { key: "capacity_down_mbps", label: "UDP capacity down", kind: "rate" },
  { key: "capacity_up_mbps", label: "UDP capacity up", kind: "rate" },
  { key: "firewall_open", label: "Firewall ports open", kind: "count" },
  { key: "firewall_blocked", label: "Firewall ports blocked", kind: "count" },
  { key: "firewall_refused", label: "Firewall ports not tested", kind: "count" },
  { key: "dhcp_offered", label: "DHCP offer", kind: "yesno" },
];

// Figures of the latency probes during each speed direction, kept in the
// history and its files but without a card of their own (the grade card
// names them). [key suffix, label, kind, result key, scale]
const LUL_PARTS = [
  ["idle_ms", "idle latency", "lms", "lulidle", 1000],
  ["loaded_ms", "latency under load", "lms", "lulmed", 1000],
  ["p90_ms", "latency under load, 90th percentile", "lms", "lulp90", 1000],
  ["p99_ms", "latency under load, 99th percentile", "lms", "lulp99", 1000],
  ["increase_ms", "latency increase", "lmsdiff", "lulinc", 1000],
  ["grade", "grade", "grade", "lulgrade", 0],
  ["rpm", "responsiveness (RPM)", "count", "lulrpm", 1],
  ["probes", "probes under load", "count", "lulnum", 1],
  ["failed", "probes under load failed", "count", "lulfail", 1],
  ["tcp_ms", "TCP round trip of the load", "lms", "lultcp", 1000],
];

export const LUL_FIGURES = ["down", "up"].flatMap((side) => LUL_PARTS.map(([suffix, label, kind, resultKey, scale]) => ({
  key: "lul_" + side + "_" + suffix,
  label: (side === "down" ? "Download " : "Upload ") + label,
  kind, resultKey, scale, side,
})));

const ALL_FIGURES = [...HEADLINES, ...LUL_FIGURES];

// Text of a headline value; "" when there is none.
export function formatHeadline(key, value) {
  const spec = ALL_FIGURES.find((h) => h.key === key);
  if (spec && spec.kind === "grade" && value === null)
    return "no grade";
  if (!spec || value === null || value === undefined)
    return "";
  switch (spec.kind) {
  case "rate": return formatRate(value * 1000);
  case "ms": return formatMs(value);
  case "lms": return formatLulMs(value);
  case "lmsdiff": return formatLulMs(value, { signed: true });
  case "grade": return String(value);
  case "pct": return (value < 10 ? value.toFixed(1) : value.toFixed(0)) + " %";
  case "mos": return value.toFixed(1) + " of 5";
  case "yesno": return value ? "offered" : "none";
  default: return String(value);
  }
}

// Result texts of a speed-like test per direction. A direction that fails
// sends the text of the one before again: that is not a direction of its own.
export function speedDirections(texts) {
  const seen = new Set();
  const out = [];
  for (const text of texts) {
    const figures = text.replace("&init=01", "");
    const values = keyMap(figures);
    if (values.size === 0 || seen.has(figures))
      continue;
    seen.add(figures);
    out.push({ dir: values.get("dir") || "d", values });
  }
  return out;
}

// The audit text of one direction of a speed test: from its first "Starting
// ... Speed Test" line (every session writes one) to the other direction's,
// and after its pre-test, whose transfer the results do not count.
function directionAudit(audit, dir) {
  const text = String(audit || "");
  const marks = [...text.matchAll(/Starting (Download|Upload) Speed Test/g)];
  const wanted = dir === "u" ? "Upload" : "Download";
  const at = marks.findIndex((m) => m[1] === wanted);
  if (at < 0)
    return "";
  const next = marks.findIndex((m, i) => i > at && m[1] !== wanted);
  const part = text.substring(marks[at].index, next < 0 ? undefined : marks[next].index);
  const pretest = part.lastIndexOf("Pre-test estimates");
  return pretest < 0 ? part : part.substring(pretest);
}

// Why a direction moved less than its duration: the engine stops a session
// once the server's transfer limit is reached, and says so in its log.
export function transferLimitNote(audit, dir, testtimeMs) {
  const part = directionAudit(audit, dir);
  if (!part.includes("Server data limit reached"))
    return "";
  const total = part.match(/Total data = \d+ bytes in (\d+) ms/);
  if (!total)
    return "ended at the server's transfer limit";
  const ms = Number(total[1]);
  if (testtimeMs > 0 && ms >= testtimeMs * 0.9)
    return "";
  return "ended at the server's transfer limit after " + (ms / 1000).toFixed(2) + " s of the " +
    (testtimeMs / 1000).toFixed(testtimeMs % 1000 ? 1 : 0) + " s asked";
}

// A run ended by the transfer limit has its rate taken over the span of its
// data times (its duration is shortened to that span, as the rate is defined);
// on loopback, or in an upload whose times are the server's, that span can be
// far shorter than the agent's own, so the rate reads far above the totals.
export function rateSpanNote(audit, dir, spanMs) {
  const total = directionAudit(audit, dir).match(/Total data = (\d+) bytes in (\d+) ms/);
  if (!total || !(spanMs > 0))
    return "";
  const bytes = Number(total[1]);
  const ms = Number(total[2]);
  if (ms <= 0 || Math.abs(ms - spanMs) <= Math.max(5, ms * 0.25))
    return "";
  return "the rate is taken over the " + spanMs + " ms its data times span; the totals give " +
    formatRate(bytes * 8 / ms) + " over " + ms + " ms";
}

// ---------------------------------------------------------------- latency under load

// Grades from best to worst, as the agent names them.
export const LUL_GRADES = ["A+", "A", "B", "C", "D", "F"];
// The agent sends at most this many probes per direction.
export const LUL_MAX_PROBES = 1000;
// A probe that timed out reads as its deadline.
export const LUL_TIMEOUT_US = 3000000;

function lulGrade(value) {
  return LUL_GRADES.includes(value) ? value : null;
}

// The worse of some grades, or null when none is a grade.
export function worseGrade(grades) {
  let worst = null;
  for (const g of grades.map(lulGrade).filter(Boolean)) {
    if (worst === null || LUL_GRADES.indexOf(g) > LUL_GRADES.indexOf(worst))
      worst = g;
  }
  return worst;
}

// The probe list of a direction: [{t: ms since the transfer started, us: round
// trip in µs, or null for a probe that failed, timedOut}]. Lists longer than
// the agent sends, or of unequal length, are cut to what pairs up.
export function probeList(values) {
  const times = String(values.get("lult") || "").split(",");
  const rtts = String(values.get("lulrtt") || "").split(",");
  const count = Math.min(times.length, rtts.length, LUL_MAX_PROBES);
  const probes = [];
  for (let i = 0; i < count; i++) {
    const t = Number(times[i]);
    const us = Number(rtts[i]);
    if (times[i] === "" || rtts[i] === "" || !Number.isFinite(t) || !Number.isFinite(us) || t < 0)
      continue;
    probes.push({ t, us: us < 0 ? null : us, timedOut: us >= LUL_TIMEOUT_US });
  }
  return probes;
}

// The latency-under-load figures of one direction's result values, or null
// when the direction ran without probes. Times in µs as the agent sends them.
export function directionProbes(values) {
  if (!["lulmed", "lulgrade", "lulnum"].some((k) => values.has(k)))
    return null;
  const us = (key, negativeOk = false) => figure(values.get(key), { negativeOk });
  return {
    idle: us("lulidle"), loaded: us("lulmed"), p90: us("lulp90"), p99: us("lulp99"),
    increase: us("lulinc", true), grade: lulGrade(values.get("lulgrade")), rpm: us("lulrpm"),
    probes: us("lulnum"), failed: us("lulfail"), idleProbes: us("lulidlenum"), idleFailed: us("lulidlefail"),
    tcp: us("lultcp"), list: probeList(values),
  };
}

// The figures of LUL_FIGURES for one direction: ms, counts and the grade.
function lulFigures(side, probes) {
  const figures = {};
  const byResultKey = {
    lulidle: probes.idle, lulmed: probes.loaded, lulp90: probes.p90, lulp99: probes.p99, lulinc: probes.increase,
    lulgrade: probes.grade, lulrpm: probes.rpm, lulnum: probes.probes, lulfail: probes.failed, lultcp: probes.tcp,
  };
  for (const f of LUL_FIGURES.filter((f) => f.side === side)) {
    const value = byResultKey[f.resultKey];
    if (value === null || value === undefined)
      continue;
    // µs into ms, keeping the µs (3 decimals).
    figures[f.key] = f.scale === 1000 ? Math.round(value) / 1000 : value;
  }
  return figures;
}

// Failed probes include those that timed out; the list tells how many did,
// where it holds every probe.
function timedOutText(probes) {
  if (probes.list.length !== probes.probes)
    return "";
  const count = probes.list.filter((p) => p.timedOut).length;
  return count ? " (" + count + " timed out)" : "";
}

// Why a direction's probes tell less than they might.
function lulNote(dir, probes) {
  const parts = [];
  if (probes.failed > 0)
    parts.push(probes.failed + " of " + (probes.probes ?? "?") + " probes failed" + timedOutText(probes));
  if (probes.idle === null)
    parts.push("no idle baseline" + (probes.idleFailed > 0 ? " (" + probes.idleFailed + " of " +
      (probes.idleProbes ?? "?") + " idle probes failed)" : "") + ", so no grade");
  else if (probes.idleFailed > 0)
    parts.push(probes.idleFailed + " of " + (probes.idleProbes ?? "?") + " idle probes failed");
  return parts.length ? directionName(dir) + ": " + parts.join(", ") : "";
}

// The Details table of the probes: [label, one text per direction], for
// directions given as [{values}] (result values); [] when none has probes.
export function lulTableRows(directions) {
  const probes = directions.map((d) => directionProbes(d.values));
  if (probes.every((p) => p === null))
    return [];
  const ms = (v) => (v === null ? "not available" : formatLulMs(v / 1000));
  const count = (made, failed, more = "") => (made === null ? "not available"
    : made + (failed > 0 ? ", " + failed + " failed" + more : ", none failed"));
  const rows = [
    ["Idle latency (median)", (p) => ms(p.idle)],
    ["Latency under load (median)", (p) => ms(p.loaded)],
    ["90th percentile under load", (p) => ms(p.p90)],
    ["99th percentile under load", (p) => ms(p.p99)],
    ["Increase under load", (p) => (p.increase === null ? "not available" : formatLulMs(p.increase / 1000, { signed: true }))],
    ["Grade", (p) => p.grade || "no grade"],
    ["Responsiveness (RPM)", (p) => (p.rpm === null ? "not available" : String(p.rpm))],
    ["Probes under load", (p) => count(p.probes, p.failed, timedOutText(p))],
    ["Idle probes", (p) => count(p.idleProbes, p.idleFailed)],
    ["TCP round trip of the load (TCP_INFO median)", (p) => ms(p.tcp)],
  ];
  return rows.map(([label, cell]) => [label, ...probes.map((p) => (p === null ? "" : cell(p)))]);
}

// The grade card's line: loaded median and increase of each direction.
export function lulCardText(figures) {
  const parts = [];
  for (const [side, name] of [["down", "download"], ["up", "upload"]]) {
    const loaded = figures["lul_" + side + "_loaded_ms"];
    if (loaded === undefined)
      continue;
    const increase = figures["lul_" + side + "_increase_ms"];
    parts.push(name + " " + formatLulMs(loaded) + (increase !== undefined ? " (" + formatLulMs(increase, { signed: true }) + ")" : ""));
  }
  return parts.join(", ");
}

// Speed and efficiency: throughput per direction and the TCP round trip.
export function speedHeadlines(texts, audit, spec) {
  const figures = {};
  const notes = {};
  const testtime = figure(keyMap(spec).get("testtime")) || 8000;
  const grades = [];
  const lulNotes = [];
  for (const { dir, values } of speedDirections(texts)) {
    const probes = directionProbes(values);
    if (probes) {
      Object.assign(figures, lulFigures(dir === "u" ? "up" : "down", probes));
      grades.push(probes.grade);
      const note = lulNote(dir, probes);
      if (note)
        lulNotes.push(note);
    }
    const key = dir === "u" ? "upload_mbps" : "download_mbps";
    const bw = figure(values.get("bw"));
    if (bw === null)
      continue;
    figures[key] = bw / 1000;
    const note = transferLimitNote(audit, dir, testtime);
    if (note) {
      const span = rateSpanNote(audit, dir, figure(values.get("bwspan")));
      notes[key] = span ? note + "; " + span : note;
    }
    const ravg = figure(values.get("ravg"));
    if (ravg !== null && figures.latency_ms === undefined) {
      figures.latency_ms = ravg;
      notes.latency_ms = "TCP connect time to the test server";
    }
  }
  if (grades.length) {
    // One grade for the line: the worse direction is the one a call or a game
    // stalls on.
    figures.lul_grade = worseGrade(grades);
    if (lulNotes.length)
      notes.lul_grade = lulNotes.join("; ");
  }
  return { figures, notes };
}

// VoIP: the worse of the two directions, and the round trip of its probes.
// [figure, upstream key, downstream key (or none), pick the worse, note]
const VOIP_HEADLINES = [
  ["latency_ms", "rttav", null, Math.max, "round trip of the VoIP probes"],
  ["jitter_ms", "upavgjit", "dwavgjit", Math.max, "average, the worse direction"],
  ["loss_pct", "uploss", "dwloss", Math.max, "the worse direction"],
  ["mos", "mos", "dmos", Math.min, "the worse direction; 4.0 and above is a clear call"],
];

export function voipHeadlines(text) {
  const values = keyMap(text || "");
  const figures = {};
  const notes = {};
  for (const [key, up, down, worse, note] of VOIP_HEADLINES) {
    const found = [up, down].filter(Boolean).map((k) => figure(values.get(k), { negativeOk: k !== "rttav" }))
      .filter((v) => v !== null);
    if (found.length) {
      figures[key] = worse(...found);
      notes[key] = note;
    }
  }
  return { figures, notes };
}

// Route: hops of the last trace, and whether it reached its address.
export function routeHeadlines(texts) {
  const last = texts.length ? parseRoute(texts[texts.length - 1]) : null;
  if (!last || last.hops.length === 0)
    return { figures: {}, notes: {} };
  const figures = { hops: last.hops.length };
  const notes = {};
  const final = last.hops[last.hops.length - 1][1];
  if (last.address && final !== last.address)
    notes.hops = "the trace did not reach " + last.address;
  return { figures, notes };
}

// Capacity: the highest loss-free rate per direction; a rate at the limit the
// test was given says more about the limit than about the path.
export function capacityHeadlines(texts, spec) {
  const keys = keyMap(spec);
  const figures = {};
  const notes = {};
  for (const { dir, values } of speedDirections(texts)) {
    const up = dir === "up" || dir === "u";
    const key = up ? "capacity_up_mbps" : "capacity_down_mbps";
    const bw = figure(values.get("bw"));
    if (bw === null)
      continue;
    figures[key] = bw / 1000;
    const limitKbytes = figure(keys.get(up ? "udpmaxubandwidth" : "udpmaxbandwidth")) ?? 6000;
    const limit = limitKbytes * 8;
    if (limit > 0 && bw >= limit * 0.95)
      notes[key] = "reached the configured upper limit of " + formatRate(limit) + "; the path may carry more";
  }
  return { figures, notes };
}

// Firewall ports with the server's answer where the agent's log has it: the
// log the agent sends covers the last port block only.
export function firewallPorts(result, audit) {
  const refused = new Set();
  const covered = new Set();
  const lines = String(audit || "").split("\n");
  let current = null;
  for (const line of lines) {
    const sending = line.match(/^Sending open firewall (tcp|udp) port (\d+) to /);
    if (sending) {
      current = sending[2] + ":" + sending[1].toUpperCase();
      covered.add(current);
      continue;
    }
    const answer = line.match(/^Open firewall test port: (.*)$/);
    if (answer && current) {
      if (!answer[1].startsWith("status=ok"))
        refused.add(current);
      current = null;
    }
  }
  const parsed = parseFirewall(result || "");
  const ports = parsed.ports.map((p) => {
    const id = p.port + ":" + p.protocol;
    const state = p.state === "blocked" && refused.has(id) ? "refused" : p.state;
    return { ...p, state, known: covered.has(id) };
  });
  const uncovered = ports.some((p) => p.state === "blocked" && !p.known);
  return { ports, uncovered };
}

export function firewallHeadlines(result, audit) {
  const { ports, uncovered } = firewallPorts(result, audit);
  const count = (state) => ports.filter((p) => p.state === state).length;
  const figures = { firewall_open: count("open"), firewall_blocked: count("blocked"), firewall_refused: count("refused") };
  const notes = {};
  if (figures.firewall_refused)
    notes.firewall_refused = "the server refused to open them";
  if (uncovered)
    notes.firewall_blocked = "in earlier port blocks a port the server refused also reads as blocked";
  return { figures, notes };
}

export function dhcpHeadlines(text) {
  const ip = keyMap(text || "").get("ip");
  if (ip !== "1" && ip !== "0")
    return { figures: {}, notes: {} };
  return { figures: { dhcp_offered: ip === "1" ? 1 : 0 }, notes: {} };
}

// One finished test: {type, spec, results: [texts], audit} into its figures.
export function testHeadlines(test) {
  const texts = test.results || [];
  switch (test.type) {
  case "speed":
  case "efficiency":
    return speedHeadlines(texts, test.audit, test.spec);
  case "voip":
    return voipHeadlines(texts[texts.length - 1]);
  case "route":
    return routeHeadlines(texts);
  case "capacity":
    return capacityHeadlines(texts, test.spec);
  case "firewall":
    return firewallHeadlines(texts[texts.length - 1], test.audit);
  case "dhcp":
    return dhcpHeadlines(texts[texts.length - 1]);
  default:
    return { figures: {}, notes: {} };
  }
}

// The figures of a whole run: later tests add to earlier ones; the VoIP round
// trip wins over the TCP connect time; firewall counts add up.
export function runHeadlines(tests) {
  const figures = {};
  const notes = {};
  for (const test of tests) {
    const own = testHeadlines(test);
    for (const [key, value] of Object.entries(own.figures)) {
      const summed = key.startsWith("firewall_") && figures[key] !== undefined;
      if (key === "latency_ms" && figures[key] !== undefined && test.type !== "voip")
        continue;
      figures[key] = summed ? figures[key] + value : value;
      if (own.notes[key])
        notes[key] = own.notes[key];
      else if (!summed)
        delete notes[key];
    }
  }
  return { figures, notes };
}

// ---------------------------------------------------------------- form checks

// Number rules of the form keys: [min, max]; a key not named takes any text.
export function checkNumber(value, [min, max]) {
  const text = String(value).trim();
  if (text === "")
    return "";
  if (!/^[-+]?\d+$/.test(text))
    return "a whole number is needed";
  const n = Number(text);
  if (n < min || n > max)
    return "between " + min + " and " + max;
  return "";
}

// [key, value] entries against a test's number rules: [{key, message}].
export function checkEntries(numbers, entries) {
  const problems = [];
  for (const [key, value] of entries) {
    if (numbers && numbers[key]) {
      const message = checkNumber(value, numbers[key]);
      if (message)
        problems.push({ key, message });
    }
  }
  return problems;
}

// ---------------------------------------------------------------- agent state

// The keep-alive payload: is a test running in the agent, and which?
// Stage 13 = thread started, 04 = testing, 06 = sending the report.
export function agentBusy(payload) {
  const info = String(payload || "").substring(2, 4);
  const test = KEEPALIVE_TESTS[String(payload || "").substring(0, 2)] || "";
  return { busy: ["13", "04", "06"].includes(info), test };
}

// ---------------------------------------------------------------- history files

// The figure columns as first published, then "notes"; figures added later
// go after it, so that readers of the first layout find theirs in place.
const FIRST_CSV_FIGURES = ["download_mbps", "upload_mbps", "latency_ms", "jitter_ms", "loss_pct", "mos", "hops",
  "capacity_down_mbps", "capacity_up_mbps", "firewall_open", "firewall_blocked", "firewall_refused", "dhcp_offered"];
export const CSV_COLUMNS = ["time", "server", "tests", "outcome", ...FIRST_CSV_FIGURES, "notes",
  ...ALL_FIGURES.map((h) => h.key).filter((key) => !FIRST_CSV_FIGURES.includes(key))];

function csvCell(value) {
  if (value === null || value === undefined)
    return "";
  const text = String(value);
  return /[",\n\r]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text;
}

// One line per run; figures in the units of their column names.
export function historyCsv(entries) {
  const lines = [CSV_COLUMNS.join(",")];
  for (const entry of entries) {
    const row = CSV_COLUMNS.map((column) => {
      if (column === "tests")
        return [...new Set(entry.tests.map((t) => t.type))].join(" ");
      if (column === "notes")
        return Object.entries(entry.notes || {}).map(([k, v]) => k + ": " + v).join("; ");
      if (column in (entry.figures || {}))
        return entry.figures[column];
      return entry[column];
    });
    lines.push(row.map(csvCell).join(","));
  }
  return lines.join("\r\n") + "\r\n";
}

export function historyJson(entries) {
  return JSON.stringify(entries, null, 2) + "\n";
}

// A CSV text back into rows of cells (quoted cells may hold commas, quotes
// and line ends).
export function parseCsv(text) {
  const rows = [];
  let row = [];
  let cell = "";
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') {
        cell += '"';
        i++;
      } else if (c === '"') {
        quoted = false;
      } else {
        cell += c;
      }
    } else if (c === '"') {
      quoted = true;
    } else if (c === ",") {
      row.push(cell);
      cell = "";
    } else if (c === "\n" || c === "\r") {
      if (c === "\r" && text[i + 1] === "\n")
        i++;
      row.push(cell);
      rows.push(row);
      row = [];
      cell = "";
    } else {
      cell += c;
    }
  }
  if (cell !== "" || row.length)
    rows.push([...row, cell]);
  return rows;
}
