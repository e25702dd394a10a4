// The test page: talks to the agent on this machine, runs one test at a time
// and shows its progress and results. Everything that came from the agent goes
// into the page as text (textContent), never as markup.
import {
  command, parseMessage, keyMap, keyValues, buildSpec, parseRoute, parseFirewall, packetListSummary,
  HOP_COLUMNS, KEEPALIVE_STAGES, KEEPALIVE_TESTS,
} from "./tarn-protocol.mjs";
import {
  TESTS, SPEED_FIGURES, CAPACITY_FIGURES, VOIP_DIRECTION_FIGURES, VOIP_FIGURES, DHCP_OPTION_NAMES,
} from "./tarn-tests.mjs";
import { BandwidthChart } from "./tarn-chart.mjs";

const params = new URLSearchParams(location.search);
const agentPort = Number(params.get("port") || 32658);
const secure = location.protocol === "https:";
const agentUrl = secure ? "wss://127.0.0.1:" + (agentPort + 2) : "ws://127.0.0.1:" + agentPort;
const testServer = location.host;
// Agent versions this test server accepts, as major and minor digits (5.60 = 560).
const versionMin = params.get("vmin") || "500";
const versionMax = params.get("vmax") || "999";

const MAX_LOG_LINES = 400;
const MAX_LOG_CHARS = 400;
const MAX_CELL_CHARS = 300;
const KEEPALIVE_MS = 2000;

const $ = (id) => document.getElementById(id);

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (name === "className")
      node.className = value;
    else
      node.setAttribute(name, value);
  }
  for (const child of children) {
    if (child === null || child === undefined)
      continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function shorten(text, limit = MAX_CELL_CHARS) {
  const value = String(text);
  if (value.length <= limit)
    return value;
  const count = value.split(",").length;
  return value.substring(0, limit) + "\u2026 (" + value.length + " characters" + (count > 1 ? ", " + count + " values" : "") + ")";
}

function table(className, headers, rows) {
  const head = el("tr", {}, ...headers.map((h) => el("th", { scope: "col" }, h)));
  const body = rows.map((row) => el("tr", {}, ...row.map((cell, i) => (i === 0 ? el("th", { scope: "row" }, cell) : el("td", {}, cell)))));
  return el("table", { className }, el("thead", {}, head), el("tbody", {}, ...body));
}

function setState(id, className, text) {
  const node = $(id);
  node.className = "state " + className;
  node.textContent = text;
}

// ---------------------------------------------------------------- message log

let lastLogged = "";
function logMessage(direction, text) {
  // The agent repeats its status messages every few milliseconds: log changes only.
  if (text === lastLogged)
    return;
  lastLogged = text;
  const log = $("log");
  log.append(el("div", { className: "line " + direction }, (direction === "in" ? "\u2190 " : "\u2192 ") + shorten(text, MAX_LOG_CHARS)));
  while (log.childElementCount > MAX_LOG_LINES)
    log.firstElementChild.remove();
}

// ---------------------------------------------------------------- connection

let socket = null;
let confirmed = false;
let run = null;       // the test in progress, or the last one
let keepaliveTimer = null;

function send(text) {
  if (!socket || socket.readyState !== WebSocket.OPEN)
    return false;
  socket.send(text);
  logMessage("out", text);
  return true;
}

function connect() {
  confirmed = false;
  updateRunButton();
  setState("agent", "", "connecting to " + agentUrl);
  setState("version", "", "?");
  setState("confirm", "", "waiting");
  try {
    socket = new WebSocket(agentUrl);
  } catch (e) {
    setState("agent", "fail", "cannot connect to " + agentUrl + ": " + e.message);
    return;
  }
  socket.onopen = () => {
    setState("agent", "ok", "connected to " + agentUrl);
    $("reconnect").hidden = true;
    send(command("09", versionMin, versionMax, "249"));
    send(command("10", testServer, "/vantor/index.html?dh=" + testServer));
  };
  socket.onmessage = (event) => handleMessage(String(event.data));
  socket.onerror = () => setState("agent", "fail", "no agent answered at " + agentUrl);
  socket.onclose = () => {
    if ($("agent").classList.contains("ok"))
      setState("agent", "fail", "connection to the agent closed");
    $("reconnect").hidden = false;
    confirmed = false;
    if (run && run.running)
      finishRun("failed", "connection to the agent closed");
    updateRunButton();
  };
}

// ---------------------------------------------------------------- messages

function handleMessage(text) {
  logMessage("in", text);
  const m = parseMessage(text);
  if (!m) {
    handleBareText(text);
    return;
  }
  const key = m.code + "/" + m.type;
  switch (key) {
  case "249/01":
    setState("version", "ok", m.field1);
    return;
  case "251/01":
    setState("version-check", "ok", "accepted by this test server");
    return;
  case "250/01":
    setState("version-check", "warn", m.field1 || "an update is available");
    $("update").hidden = false;
    return;
  case "252/01":
    $("update").hidden = true;
    setState("version-check", "warn", "update requested; the agent downloads it");
    return;
  case "551/01":
    setState("version-check", "fail", m.field1 + (m.field2 ? " " + m.field2 : ""));
    return;
  case "200/01":
  case "201/01":
    if (m.field1.startsWith("v=")) {
      confirmed = true;
      setState("confirm", "ok", "confirmed" + (m.code === "201" ? " (-)" : ""));
      updateRunButton();
    }
    return;
  case "504/01":
  case "505/01":
  case "510/01":
    if (!confirmed)
      setState("confirm", "fail", "not confirmed: " + m.field1);
    else
      showError(m.field1 + (m.field2 ? " " + m.field2 : ""));
    return;
  case "200/21":
    return;  // relayed file data; the page asks for none
  case "100/08":
    showKeepalive(m.field1);
    return;
  }
  if (!run || !run.running)
    return;
  switch (key) {
  case "101/00":
    if (m.field1 || m.head.endsWith("020000")) {
      run.started = true;
      // The firewall test says how many ports it will probe ("ptbt=").
      const ports = m.field1.startsWith("ptbt=") ? m.field1.substring(5) : "";
      setStatus("Testing", ports ? ports + " ports to test" : m.field1 ? "started: " + m.field1 : "started");
    } else {
      setStatus("Initialising");
    }
    return;
  case "102/00":
    setStatus("Connecting");
    return;
  case "103/00":
    setStatus("Waiting for server");
    return;
  case "104/01":
    onProgress(m);
    return;
  case "101/01":
    setStatus("Testing", "next direction");
    return;
  case "106/01":
    run.completing = true;  // warnings after this leave the test complete
    setStatus("Processing", "results follow");
    return;
  case "107/01":
    onResult(m.field1);
    return;
  case "102/01":
    return;  // first of the three unknown-type messages
  case "150/01":
    onAudit(m.field1.startsWith("&ad=") ? m.field1.substring(4) : m.field1);
    return;
  case "120/01":
    onReportIds(m.field1);
    return;
  case "400/01":
  case "500/01":
    showError(m.field1);
    run.errors.push(m.field1);
    // Before the start message nothing else follows: the test did not start.
    if (!run.started)
      finishRun("failed", m.field1);
    else if (!run.completing)
      run.failed = m.field1;
    return;
  }
}

function handleBareText(text) {
  if (run && run.running && !run.started && /^Test Init Entered|^.* test created$/.test(text))
    setStatus("Initialising");
}

function showKeepalive(payload) {
  const test = KEEPALIVE_TESTS[payload.substring(0, 2)];
  const stage = KEEPALIVE_STAGES[payload.substring(2, 4)] || payload.substring(2, 4);
  $("keepalive").textContent = "agent: " + (test ? test + ", " : "") + stage;
  // A terminated or invalid test sends nothing more; only the keep-alive tells.
  const info = payload.substring(2, 4);
  if (run && run.running && run.started && (info === "09" || info === "00"))
    finishRun("failed", info === "09" ? "Test terminated" : "Test invalid");
}

function showError(text) {
  $("errors").append(el("li", {}, text));
  $("errors").hidden = false;
}

// ---------------------------------------------------------------- test run

function currentTest() {
  return TESTS.find((t) => t.type === $("test-type").value) || TESTS[0];
}

function formEntries(test) {
  const entries = [];
  for (const [key] of test.keys)
    entries.push([key, $("key-" + test.type + "-" + key).value]);
  entries.push(["testto", $("key-testto").value]);
  entries.push(["sid", $("key-sid").value]);
  return entries;
}

function startRun() {
  const test = currentTest();
  for (const input of document.querySelectorAll(".keys .invalid"))
    input.classList.remove("invalid");
  const { spec, bad } = buildSpec(test.type, formEntries(test));
  if (bad.length) {
    for (const key of bad) {
      const input = $("key-" + test.type + "-" + key) || $("key-" + key);
      if (input)
        input.classList.add("invalid");
    }
    setState("test-state", "fail", "a value may not contain \"&\" or \",\": " + bad.join(", "));
    return;
  }
  const spec12 = spec;
  const bidirectional = (keyMap(spec12).get("bidirectional") || "yes") === "yes";
  run = {
    test,
    running: true,
    started: false,
    errors: [],
    failed: "",        // the error that failed the test, once one has
    completing: false,
    results: [],
    reportIds: [],
    audits: [],
    streams: { d: [], u: [] },
    direction: "",
    expectedReports: test.type === "route" && bidirectional ? 2 : 1,
    status: "",
  };
  clearResults();
  $("result-title").textContent = test.title + " test";
  $("spec").textContent = spec12;
  chart.reset(test.chart ? test.type : null);
  $("chart-box").hidden = !test.chart;
  setStatus("Sent", "waiting for the agent");
  setProgress(0);
  if (!send(command("12", spec12))) {
    finishRun("failed", "not connected to the agent");
    return;
  }
  // Keep-alive: the agent's own view of the stage, and the only sign of a test
  // that ends terminated.
  keepaliveTimer = setInterval(() => send(command("08")), KEEPALIVE_MS);
  updateRunButton();
}

function finishRun(outcome, detail) {
  if (!run || !run.running)
    return;
  run.running = false;
  clearInterval(keepaliveTimer);
  keepaliveTimer = null;
  $("keepalive").textContent = "";
  const failed = outcome !== "complete";
  setState("test-state", failed ? "fail" : "ok", failed ? "Test failed" : "Test complete");
  $("test-detail").textContent = detail || "";
  if (!failed)
    setProgress(100);
  document.body.dataset.run = failed ? "failed" : "complete";
  updateRunButton();
}

function setStatus(text, detail) {
  if (!run || !run.running)
    return;
  if (run.status !== text) {
    run.status = text;
    setState("test-state", "busy", text);
  }
  if (detail !== undefined)
    $("test-detail").textContent = detail;
}

function setProgress(percent) {
  const value = Math.max(0, Math.min(100, percent));
  $("progress").value = value;
  $("progress-text").textContent = value + " %";
}

function directionName(letter) {
  return { d: "download", u: "upload", down: "download", up: "upload" }[letter] || letter;
}

function onProgress(m) {
  // Capacity announces a direction: field 1 "tt=cp", field 2 "d=down" or "d=up".
  if (m.field1 === "tt=cp") {
    run.direction = m.field2.substring(2) === "up" ? "u" : "d";
    setStatus("Testing", directionName(run.direction));
    return;
  }
  const percent = Number(m.field1);
  if (Number.isFinite(percent))
    setProgress(percent);
  const detail = m.field2;
  if (!detail) {
    if (m.field1 === "100")
      setStatus("Testing", "direction done");
    else if (percent === 95)
      setStatus("Sending report");
    else
      setStatus("Testing");
    return;
  }
  setStatus("Testing");
  const type = run.test.type;
  if (type === "route") {
    showRouteLive(parseRoute(detail));
    return;
  }
  const values = keyMap(detail);
  if (type === "firewall") {
    showFirewallLive(values);
    return;
  }
  const direction = values.get("d") || run.direction || "d";
  run.direction = direction;
  const cbw = Number(values.get("cbw"));
  if (values.has("cbw") && cbw >= 0)
    chart.add(direction, cbw);
  let text = values.has("cbw") ? "current " + formatKbps(values.get("cbw")) : "";
  if (type !== "efficiency" && values.get("d"))
    text = directionName(direction) + (text ? ": " + text : "");
  $("test-detail").textContent = text;
  if (type === "capacity" && values.has("tc"))
    addCapacityStream(direction, values);
}

function formatKbps(value) {
  const n = Number(value);
  if (!Number.isFinite(n) || n < 0)
    return String(value);
  return n >= 1000 ? (n / 1000).toFixed(2) + " Mbit/s" : n + " kbit/s";
}

function onResult(payload) {
  // Most tests put "100" in front of their result text; route and firewall do not.
  const text = payload.startsWith("100") ? payload.substring(3) : payload;
  run.results.push(text);
  renderResults();
}

function onAudit(text) {
  run.audits.push(text);
  $("audit").textContent = run.audits.join("\n\n");
  $("audit-box").hidden = false;
}

function onReportIds(text) {
  if (!text) {
    finishRun("failed", "the agent does not know this test type");
    return;
  }
  run.reportIds.push(keyMap(text));
  const items = run.reportIds.map((ids) => {
    const parts = [];
    for (const [key, label] of [["repid", "report id"], ["gid", "group"], ["ct", "connection"], ["pxy", "proxy"],
      ["tot", "HTTP used"], ["mssids", "report ids"]]) {
      if (ids.has(key))
        parts.push(label + " " + ids.get(key));
    }
    return el("li", {}, parts.join(", "));
  });
  if (run.rangeReports)
    items.push(el("li", {}, "reports per port range " + run.rangeReports.split("|").join(", ")));
  $("report-ids").replaceChildren(...items);
  $("report-box").hidden = false;
  if (run.reportIds.length >= run.expectedReports)
    finishRun(run.failed ? "failed" : "complete", run.failed || "");
}

// ---------------------------------------------------------------- results

function clearResults() {
  $("results").replaceChildren();
  $("live").replaceChildren();
  $("audit").textContent = "";
  $("audit").hidden = true;
  $("audit-toggle").textContent = "Show audit log";
  $("audit-box").hidden = true;
  $("report-ids").replaceChildren();
  $("report-box").hidden = true;
  $("errors").replaceChildren();
  $("errors").hidden = true;
  $("test-detail").textContent = "";
  delete document.body.dataset.run;
}

function renderResults() {
  const box = $("results");
  const type = run.test.type;
  const parts = [];
  if (type === "speed" || type === "efficiency")
    parts.push(...speedResults());
  else if (type === "capacity")
    parts.push(...capacityResults());
  else if (type === "voip")
    parts.push(...voipResults());
  else if (type === "route")
    parts.push(...routeResults());
  else if (type === "firewall")
    parts.push(...firewallResults());
  else if (type === "dhcp")
    parts.push(...dhcpResults());
  parts.push(allFields());
  box.replaceChildren(...parts);
}

// Result texts of a speed-like test, one column per direction.
// A direction that fails sends the text of the one before again, and a test
// that failed from the start sends texts without figures: neither is a column.
function directionColumns(defaultName) {
  const seen = new Set();
  const columns = [];
  for (const text of run.results) {
    const values = keyMap(text);
    values.delete("init");
    const figuresText = text.replace("&init=01", "");
    if (values.size === 0 || seen.has(figuresText))
      continue;
    seen.add(figuresText);
    const dir = values.get("dir");
    columns.push({ name: dir ? directionName(dir) : defaultName, values });
  }
  return columns;
}

function noFigures() {
  return el("p", { className: "muted" }, "No figures: the test ended without results.");
}

function figureRows(figures, columns) {
  const rows = [];
  for (const [key, label] of figures) {
    if (!columns.some((c) => c.values.has(key)))
      continue;
    rows.push([label, ...columns.map((c) => (c.values.has(key) ? shorten(c.values.get(key)) : ""))]);
  }
  return rows;
}

function speedResults() {
  const columns = directionColumns("download");
  if (columns.length === 0)
    return [noFigures()];
  const rows = figureRows(SPEED_FIGURES, columns);
  const mbps = columns.map((c) => {
    const bw = Number(c.values.get("bw"));
    return Number.isFinite(bw) && c.values.get("bw") !== "" ? (bw / 1000).toFixed(2) : "";
  });
  rows.splice(1, 0, ["Throughput (Mbit/s)", ...mbps]);
  return [table("figures", ["Figure", ...columns.map((c) => c.name)], rows)];
}

function capacityResults() {
  $("live").replaceChildren();
  const columns = directionColumns("download");
  if (columns.length === 0)
    return [noFigures(), ...capacityStreamTables()];
  const out = [table("figures", ["Figure", ...columns.map((c) => c.name)], figureRows(CAPACITY_FIGURES, columns))];
  out.push(...capacityStreamTables());
  return out;
}

function addCapacityStream(direction, values) {
  const list = run.streams[direction] || (run.streams[direction] = []);
  list.push(["tc", "tbw", "abw", "ls", "tpktps", "apktps"].map((k) => values.get(k) || ""));
  if (run.results.length === 0)
    $("live").replaceChildren(...capacityStreamTables());
  else
    renderResults();
}

function capacityStreamTables() {
  const out = [];
  for (const direction of ["d", "u"]) {
    const rows = run.streams[direction];
    if (!rows || rows.length === 0)
      continue;
    out.push(el("h4", {}, "Streams, " + directionName(direction)));
    out.push(table("streams", ["Stream", "Target (bit/s)", "Achieved (bit/s)", "Loss (%)", "Target (packets/s)",
      "Achieved (packets/s)"], rows));
  }
  return out;
}

function voipResults() {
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

function hopTable(route) {
  return table("hops", HOP_COLUMNS, route.hops.map((cells) => cells.map((c) => c)));
}

function routeHeading(route, index) {
  return el("h4", {}, "Trace " + (index + 1) + ": direction " + (route.direction || "?") + ", address " +
    (route.address || "?") + ", " + (route.pingsPerHop || "?") + " pings per hop" +
    (route.bidirectional ? ", both ways " + route.bidirectional : ""));
}

let lastRouteDraw = 0;
function showRouteLive(route) {
  // The hop table comes with every progress message; redraw at most a few times a second.
  const now = performance.now();
  if (now - lastRouteDraw < 200)
    return;
  lastRouteDraw = now;
  $("live").replaceChildren(el("p", {}, "In progress:"), routeHeading(route, run.results.length), hopTable(route));
}

function routeResults() {
  $("live").replaceChildren();
  const out = [];
  run.results.forEach((text, index) => {
    const route = parseRoute(text);
    out.push(routeHeading(route, index), hopTable(route));
  });
  return out;
}

function showFirewallLive(values) {
  // Report ids of the ranges tested so far, one per range.
  if (values.has("mssids"))
    run.rangeReports = values.get("mssids");
  const parts = ["open " + (values.get("po") ?? "?"), "blocked " + (values.get("pb") ?? "?")];
  if (values.has("info"))
    parts.push("testing " + values.get("info") + (values.get("tgt") ? " at " + values.get("tgt") : "") +
      (values.has("tpp") ? " with " + values.get("tpp") + " connections" : ""));
  $("test-detail").textContent = parts.join(", ");
}

function firewallResults() {
  const result = parseFirewall(run.results[run.results.length - 1] || "");
  const counts = table("figures", ["Figure", "Value"], [["Open ports", result.open], ["Blocked ports", result.blocked]]);
  const ports = table("ports", ["Port", "Protocol", "State"], result.ports.map((p) => [p.port, p.protocol, p.state]));
  for (const [i, p] of result.ports.entries())
    ports.tBodies[0].rows[i].className = p.state;
  return [counts, ports];
}

function dhcpResults() {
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

// Every key of every result text, for what the tables above leave out.
function allFields() {
  const rows = [];
  run.results.forEach((text, index) => {
    for (const [key, value] of keyValues(text))
      rows.push([String(index + 1), key, shorten(value)]);
  });
  const details = el("details", { className: "all-fields" }, el("summary", {}, "All result fields"),
    table("fields", ["Result", "Key", "Value"], rows));
  return details;
}

// ---------------------------------------------------------------- form

function buildForms() {
  const select = $("test-type");
  for (const test of TESTS)
    select.append(el("option", { value: test.type }, test.title));
  const forms = $("forms");
  for (const test of TESTS) {
    const fields = test.keys.map(([key, value, label, choices]) => {
      const id = "key-" + test.type + "-" + key;
      let input;
      if (choices) {
        input = el("select", { id, name: key }, ...choices.map((c) => el("option", { value: c }, c)));
        input.value = value;
      } else {
        input = el("input", { id, name: key, type: "text", spellcheck: "false" });
        input.value = value;
      }
      return el("div", { className: value.length > 24 ? "field wide" : "field" }, el("label", { for: id }, el("code", {}, key), " ", label), input);
    });
    forms.append(el("fieldset", { id: "form-" + test.type, className: "keys", hidden: "" },
      el("legend", {}, test.title + " keys"), el("p", { className: "about" }, test.about), ...fields));
  }
  $("key-testto").value = testServer;
  $("key-sid").value = "page-" + Date.now().toString(36);
  const wanted = params.get("test");
  if (wanted && TESTS.some((t) => t.type === wanted))
    select.value = wanted;
  select.addEventListener("change", showForm);
  showForm();
}

function showForm() {
  const type = $("test-type").value;
  for (const test of TESTS)
    $("form-" + test.type).hidden = test.type !== type;
  updateRunButton();
}

function updateRunButton() {
  const busy = Boolean(run && run.running);
  $("run").disabled = busy || !confirmed;
  $("stop-waiting").hidden = !busy;
  $("test-type").disabled = busy;
}

// ---------------------------------------------------------------- start

const chart = new BandwidthChart($("chart"), $("chart-legend"));
buildForms();
$("server").textContent = testServer;
$("run").addEventListener("click", startRun);
$("stop-waiting").addEventListener("click", () => finishRun("failed", "stopped waiting; the agent may still be running the test"));
$("reconnect").addEventListener("click", connect);
$("update").addEventListener("click", () => send(command("09", "", "", "250")));
$("audit-toggle").addEventListener("click", () => {
  const box = $("audit");
  box.hidden = !box.hidden;
  $("audit-toggle").textContent = box.hidden ? "Show audit log" : "Hide audit log";
});
connect();
