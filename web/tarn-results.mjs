// How a test's figures read on the page: one renderer per test type in
// RENDERERS, the headline cards of a run, and the report ids of a test. A new
// test type, or a new view of one, is a new entry in the table.
import { keyMap, keyValues, parseRoute, packetListSummary, HOP_COLUMNS } from "./tarn-protocol.mjs";
import {
  SPEED_FIGURES, CAPACITY_FIGURES, VOIP_DIRECTION_FIGURES, VOIP_FIGURES, DHCP_OPTION_NAMES,
} from "./tarn-tests.mjs";
import {
  HEADLINES, formatHeadline, formatRate, testHeadlines, firewallPorts, speedDirections, directionName,
  directionProbes, lulTableRows, lulCardText,
} from "./tarn-summary.mjs";
import { probeChart } from "./tarn-chart.mjs";
import { el, table, shorten, shown } from "./tarn-dom.mjs";

// ---------------------------------------------------------------- shared parts

function noFigures() {
  return el("p", { className: "muted" }, "No figures: the test ended without results.");
}

function directionColumns(run) {
  return speedDirections(run.results).map(({ dir, values }) => ({ name: directionName(dir), values }));
}

function figureRows(figures, columns) {
  const rows = [];
  for (const [key, label] of figures) {
    if (!columns.some((c) => c.values.has(key)))
      continue;
    rows.push([label, ...columns.map((c) => (c.values.has(key) ? shown(c.values.get(key)) : ""))]);
  }
  return rows;
}

function notesList(run) {
  const notes = Object.entries(testHeadlines(run).notes)
    .map(([key, note]) => HEADLINES.find((h) => h.key === key).label + ": " + note);
  return notes.length ? [el("ul", { className: "notes" }, ...notes.map((n) => el("li", {}, n)))] : [];
}

// Every key of every result text, for what the tables leave out.
function allFields(run) {
  const rows = [];
  run.results.forEach((text, index) => {
    for (const [key, value] of keyValues(text))
      rows.push([String(index + 1), key, shorten(value)]);
  });
  return el("details", { className: "all-fields" }, el("summary", {}, "All result fields, as the agent sent them"),
    table("fields", ["Result", "Key", "Value"], rows));
}

// ---------------------------------------------------------------- speed and efficiency

function speedResults(run) {
  const columns = directionColumns(run);
  if (columns.length === 0)
    return [noFigures()];
  const rows = figureRows(SPEED_FIGURES, columns);
  rows.splice(1, 0, ["Throughput", ...columns.map((c) => formatRate(c.values.get("bw")) || shown(c.values.get("bw")))]);
  return [...notesList(run), table("figures", ["Figure", ...columns.map((c) => c.name)], rows), ...latencyUnderLoad(run)];
}

// The probes the agent made during each direction: their figures and a chart.
function latencyUnderLoad(run) {
  const directions = speedDirections(run.results);
  const rows = lulTableRows(directions);
  if (rows.length === 0)
    return [];
  const out = [el("h4", {}, "Latency under load"),
    table("lul", ["Figure", ...directions.map((d) => directionName(d.dir))], rows)];
  for (const { dir, values } of directions) {
    const probes = directionProbes(values);
    if (probes && probes.list.length)
      out.push(probeChart(dir, probes.list, probes.idle));
  }
  return out;
}

// ---------------------------------------------------------------- capacity

// Stream rates come in bit/s; they are shown like every other rate.
function capacityStreamTables(run) {
  const out = [];
  for (const direction of ["d", "u"]) {
    const rows = run.streams[direction];
    if (!rows || rows.length === 0)
      continue;
    out.push(el("h4", {}, "Search streams, " + directionName(direction)));
    out.push(table("streams", ["Stream", "Target", "Achieved", "Loss (%)", "Target (packets/s)", "Achieved (packets/s)"],
      rows.map((v) => [v.get("tc") || "", formatRate(Number(v.get("tbw")) / 1000), formatRate(Number(v.get("abw")) / 1000) || "none",
        v.get("ls") || "", v.get("tpktps") || "", v.get("apktps") || ""])));
  }
  return out;
}

function capacityResults(run) {
  const columns = directionColumns(run);
  const limits = keyMap(run.spec);
  for (const c of columns) {
    const kbytes = limits.get(c.name === "upload" ? "udpmaxubandwidth" : "udpmaxbandwidth") || "6000";
    c.values.set("limit", String(Number(kbytes) * 8));
  }
  if (columns.length === 0)
    return [noFigures(), ...capacityStreamTables(run)];
  const rows = figureRows(CAPACITY_FIGURES, columns);
  rows.splice(1, 0, ["Highest rate without loss", ...columns.map((c) => formatRate(c.values.get("bw")) || shown(c.values.get("bw")))]);
  return [...notesList(run), table("figures", ["Figure", ...columns.map((c) => c.name)], rows), ...capacityStreamTables(run)];
}

// A new search stream: under the live part until the results come, then with them.
function capacityLive(run, box) {
  if (run.results.length === 0)
    box.querySelector(".live").replaceChildren(...capacityStreamTables(run));
  else
    renderResults(run, box);
}

// ---------------------------------------------------------------- voip

function voipResults(run) {
  const values = keyMap(run.results[run.results.length - 1] || "");
  const directionRows = VOIP_DIRECTION_FIGURES.filter(([, up, down]) => values.has(up) || values.has(down))
    .map(([label, up, down]) => [label, values.get(up) ?? "", values.get(down) ?? ""]);
  const generalRows = VOIP_FIGURES.filter(([key]) => values.has(key))
    .map(([key, label]) => [label, shorten(key === "alg" ? { Y: "yes", N: "no", NA: "not tested" }[values.get(key)] || values.get(key) : values.get(key))]);
  const packetRows = [];
  for (const [label, key] of [["Jitter list, upstream", "jdu"], ["Jitter list, downstream", "jdd"],
    ["Loss list, upstream", "vlu"], ["Loss list, downstream", "vld"]]) {
    const summary = packetListSummary(values.get(key));
    if (!summary)
      continue;
    packetRows.push(summary.error ? [label, "error", "", "", ""]
      : [label, String(summary.packets), String(summary.received), String(summary.lost), String(summary.missing)]);
  }
  const out = [];
  if (directionRows.length)
    out.push(table("figures", ["Figure", "upstream", "downstream"], directionRows));
  if (generalRows.length)
    out.push(table("figures", ["Figure", "Value"], generalRows));
  if (packetRows.length)
    out.push(table("packets", ["Per-packet list", "Packets", "Received", "Lost", "No data"], packetRows));
  return out;
}

// ---------------------------------------------------------------- route

function hopTable(route) {
  return table("hops", HOP_COLUMNS, route.hops.map((cells) => cells.map((c) => c)));
}

function routeHeading(route, index) {
  return el("h4", {}, "Trace " + (index + 1) + ": direction " + (route.direction || "?") + ", address " +
    (route.address || "?") + ", " + (route.pingsPerHop || "?") + " pings per hop" +
    (route.bidirectional ? ", both ways " + route.bidirectional : ""));
}

let lastRouteDraw = 0;
function routeLive(run, box, route) {
  // The hop table comes with every progress message; redraw at most a few times a second.
  const now = performance.now();
  if (now - lastRouteDraw < 200)
    return;
  lastRouteDraw = now;
  box.querySelector(".live").replaceChildren(el("p", {}, "In progress:"), routeHeading(route, run.results.length), hopTable(route));
}

function routeResults(run) {
  const out = [];
  run.results.forEach((text, index) => {
    const route = parseRoute(text);
    out.push(routeHeading(route, index), hopTable(route));
  });
  return [...notesList(run), ...out];
}

// ---------------------------------------------------------------- firewall

const PORT_STATES = { open: "open", blocked: "blocked", refused: "not tested: the server refused" };

function firewallResults(run) {
  const { ports, uncovered } = firewallPorts(run.results[run.results.length - 1] || "", run.audit || run.audits.join("\n\n"));
  const count = (state) => String(ports.filter((p) => p.state === state).length);
  const counts = table("figures", ["Figure", "Value"], [["Open ports", count("open")], ["Blocked ports", count("blocked")],
    ["Not tested: the server refused to open them", count("refused")]]);
  const list = table("ports", ["Port", "Protocol", "State"], ports.map((p) => [p.port, p.protocol, PORT_STATES[p.state]]));
  for (const [i, p] of ports.entries())
    list.tBodies[0].rows[i].className = p.state;
  const out = [counts, list];
  if (uncovered)
    out.push(el("p", { className: "muted" }, "The agent's log covers the last port block only: in the blocks before it, " +
      "a port the server refused to open also reads as blocked. The Start button runs each block on its own."));
  return out;
}

// ---------------------------------------------------------------- dhcp

function dhcpResults(run) {
  const values = keyMap(run.results[run.results.length - 1] || "");
  const offered = { 1: "yes", 0: "no", "-1": "unknown" }[values.get("ip")] ?? values.get("ip") ?? "";
  const readable = (v) => (v === undefined ? "" : v === "-1" ? "unreadable" : v === "" ? "none" : v);
  const out = [table("figures", ["Figure", "Value"], [
    ["Address offered", offered],
    ["Options requested", readable(values.get("optreq"))],
    ["Options received", readable(values.get("optrec"))],
  ])];
  const requested = new Set((values.get("optreq") || "").match(/\d+/g) || []);
  const received = (values.get("optrec") || "").match(/\d+/g) || [];
  if (values.get("optrec") !== "-1" && (received.length || requested.size)) {
    const codes = [...new Set([...received, ...requested])];
    out.push(table("options", ["Option", "Name", "Requested", "Received"], codes.map((code) => [
      code, DHCP_OPTION_NAMES[code] || "", requested.has(code) ? "yes" : "no", received.includes(code) ? "yes" : "no",
    ])));
  }
  return out;
}

// ---------------------------------------------------------------- the table

// Per test type: results(run) gives the nodes of its figures; live(run, box,
// data), where there is one, shows what comes during the test; and the
// results replace the live part where clearsLive is set.
export const RENDERERS = {
  speed: { results: speedResults },
  efficiency: { results: speedResults },
  capacity: { results: capacityResults, live: capacityLive, clearsLive: true },
  voip: { results: voipResults },
  route: { results: routeResults, live: routeLive, clearsLive: true },
  firewall: { results: firewallResults },
  dhcp: { results: dhcpResults },
};

export function renderResults(run, box) {
  const renderer = RENDERERS[run.type];
  if (renderer && renderer.clearsLive)
    box.querySelector(".live").replaceChildren();
  const parts = renderer ? [...renderer.results(run)] : [];
  if (run.results.length)
    parts.push(allFields(run));
  box.querySelector(".results").replaceChildren(...parts);
}

export function renderLive(run, box, data) {
  const renderer = RENDERERS[run.type];
  if (renderer && renderer.live)
    renderer.live(run, box, data);
}

// ---------------------------------------------------------------- headlines and report ids

function headlineCard(key, value, note, detail) {
  const spec = HEADLINES.find((h) => h.key === key);
  return el("div", { className: "headline", "data-figure": key },
    el("span", { className: "label" }, spec.label),
    el("span", { className: "value" }, formatHeadline(key, value)),
    detail ? el("span", { className: "detail" }, detail) : null,
    note ? el("span", { className: "note" }, note) : null);
}

// The run's headline figures; a test that ended without figures says why in
// place of its figures.
export function headlineCards(job) {
  const figures = job.figures || {};
  const notes = job.notes || {};
  const cards = HEADLINES.filter((h) => figures[h.key] !== undefined)
    .map((h) => headlineCard(h.key, figures[h.key], notes[h.key], h.key === "lul_grade" ? lulCardText(figures) : ""));
  for (const t of job.tests) {
    if (!t.running && t.outcome !== "complete" && Object.keys(testHeadlines(t).figures).length === 0)
      cards.push(el("div", { className: "headline failed", "data-test": t.type }, el("span", { className: "label" }, t.test.title),
        el("span", { className: "value" }, "no result"), el("span", { className: "note" }, t.detail || "the test failed")));
  }
  return cards;
}

const REPORT_ID_LABELS = [["repid", "report id"], ["gid", "group"], ["ct", "connection"], ["pxy", "proxy"],
  ["tot", "HTTP used"], ["mssids", "report ids"]];

export function reportIdItems(run) {
  const items = run.reportIds.map((ids) => {
    const parts = [];
    for (const [key, label] of REPORT_ID_LABELS) {
      if (ids.has(key))
        parts.push(key === "repid" && ids.get(key) === "-1" ? "report not stored (report id -1)" : label + " " + ids.get(key));
    }
    return el("li", {}, parts.join(", "));
  });
  if (run.rangeReports)
    items.push(el("li", {}, "reports per port range " + run.rangeReports.split("|").join(", ")));
  return items;
}
