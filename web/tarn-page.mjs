// The test page: talks to the agent on this machine, runs one test at a time
// (or the Start button's series of them), shows the headline figures, keeps
// finished runs in this browser, and lays out every figure under Details.
// Everything that came from the agent goes into the page as text
// (textContent), never as markup.
import {
  command, parseMessage, keyMap, keyValues, buildSpec, parseRoute, packetListSummary,
  HOP_COLUMNS, KEEPALIVE_STAGES, KEEPALIVE_TESTS,
} from "./tarn-protocol.mjs";
import {
  TESTS, SPEED_FIGURES, CAPACITY_FIGURES, VOIP_DIRECTION_FIGURES, VOIP_FIGURES, DHCP_OPTION_NAMES,
} from "./tarn-tests.mjs";
import {
  HEADLINES, formatHeadline, formatRate, testHeadlines, runHeadlines, firewallPorts, checkEntries, agentBusy,
  historyCsv, historyJson, speedDirections,
} from "./tarn-summary.mjs";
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
const STATE_WAIT_MS = 3000;
const LIVE_STEP_MS = 250;
const HISTORY_KEY = "tarn.history";
const HISTORY_MAX = 200;
// What the Start button runs, in order; the boxes add the others.
const PRESET = ["speed", "voip", "route"];
const EXTRAS = ["capacity", "firewall", "dhcp"];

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

// A result value for a table: the agent's "none" values read as such.
function shown(value) {
  if (value === undefined)
    return "";
  if (value === "-1" || value === "error")
    return "not available";
  return shorten(value);
}

function table(className, headers, rows) {
  const head = el("tr", {}, ...headers.map((h) => el("th", { scope: "col" }, h)));
  const body = rows.map((row) => el("tr", {}, ...row.map((cell, i) => (i === 0 ? el("th", { scope: "row" }, cell) : el("td", {}, cell)))));
  return el("table", { className }, el("thead", {}, head), el("tbody", {}, ...body));
}

function setState(node, className, text) {
  node.classList.remove("ok", "fail", "warn", "busy");
  node.classList.add("state");
  if (className)
    node.classList.add(className);
  node.textContent = text;
}

function download(name, type, text) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = el("a", { href: url, download: name });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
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
let opened = false;
let confirmed = false;
let job = null;        // the series in progress, or the last one
let keepaliveTimer = null;
let stateWaiters = [];

function send(text) {
  if (!socket || socket.readyState !== WebSocket.OPEN)
    return false;
  socket.send(text);
  logMessage("out", text);
  return true;
}

function showNoAgent(show) {
  $("no-agent").hidden = !show;
  $("no-agent-url").textContent = agentUrl;
  $("no-agent-origin").textContent = location.origin;
  $("no-agent-port").textContent = String(agentPort) + (secure ? " and " + (agentPort + 2) + " for TLS" : "");
}

function connect() {
  confirmed = false;
  opened = false;
  updateButtons();
  setState($("agent"), "", "connecting to " + agentUrl);
  setState($("version"), "", "?");
  setState($("confirm"), "", "waiting");
  try {
    socket = new WebSocket(agentUrl);
  } catch (e) {
    setState($("agent"), "fail", "cannot connect to " + agentUrl + ": " + e.message);
    showNoAgent(true);
    return;
  }
  socket.onopen = () => {
    opened = true;
    setState($("agent"), "ok", "connected to " + agentUrl);
    $("reconnect").hidden = true;
    showNoAgent(false);
    send(command("09", versionMin, versionMax, "249"));
    send(command("10", testServer, "/vantor/index.html?dh=" + testServer));
  };
  socket.onmessage = (event) => handleMessage(String(event.data));
  socket.onerror = () => {
    if (!opened) {
      setState($("agent"), "fail", "no agent answered at " + agentUrl + ": start it with ./run.sh or tarn (see below)");
      showNoAgent(true);
    }
  };
  socket.onclose = () => {
    if (opened)
      setState($("agent"), "fail", "connection to the agent closed; start it again with ./run.sh or tarn, then Reconnect");
    $("reconnect").hidden = false;
    confirmed = false;
    for (const waiter of stateWaiters)
      waiter(null);
    stateWaiters = [];
    const test = currentTest();
    if (test)
      finishTest(test, "failed", "connection to the agent closed");
    updateButtons();
  };
}

// The agent's own view: a keep-alive answers with the running test and its stage.
function askAgentState() {
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      stateWaiters = stateWaiters.filter((w) => w !== done);
      resolve(null);
    }, STATE_WAIT_MS);
    const done = (payload) => {
      clearTimeout(timer);
      resolve(payload);
    };
    stateWaiters.push(done);
    if (!send(command("08")))
      done(null);
  });
}

// ---------------------------------------------------------------- messages

function handleMessage(text) {
  logMessage("in", text);
  const m = parseMessage(text);
  const test = currentTest();
  if (!m) {
    if (test && !test.started && /^Test Init Entered|^.* test created$/.test(text))
      setStatus(test, "Initialising");
    return;
  }
  const key = m.code + "/" + m.type;
  switch (key) {
  case "249/01":
    setState($("version"), "ok", m.field1);
    return;
  case "251/01":
    setState($("version-check"), "ok", "accepted by this test server");
    return;
  case "250/01":
    setState($("version-check"), "warn", m.field1 || "an update is available");
    $("update").hidden = false;
    return;
  case "252/01":
    $("update").hidden = true;
    setState($("version-check"), "warn", "update requested; the agent downloads it");
    return;
  case "551/01":
    setState($("version-check"), "fail", m.field1 + (m.field2 ? " " + m.field2 : ""));
    return;
  case "200/01":
  case "201/01":
    if (m.field1.startsWith("v=")) {
      confirmed = true;
      setState($("confirm"), "ok", "confirmed" + (m.code === "201" ? " (-)" : ""));
      updateButtons();
    }
    return;
  case "504/01":
  case "505/01":
  case "510/01":
    if (!confirmed)
      setState($("confirm"), "fail", "not confirmed: " + m.field1);
    else if (test)
      showError(test, m.field1 + (m.field2 ? " " + m.field2 : ""));
    return;
  case "200/21":
    return;  // relayed file data; the page asks for none
  case "100/08":
    onKeepalive(m.field1);
    return;
  }
  if (!test)
    return;
  switch (key) {
  case "101/00":
    if (m.field1 || m.head.endsWith("020000")) {
      test.started = true;
      // The firewall test says how many ports it will probe ("ptbt=").
      const ports = m.field1.startsWith("ptbt=") ? m.field1.substring(5) : "";
      setStatus(test, "Testing", ports ? ports + " ports to test" : "started");
    } else {
      setStatus(test, "Initialising");
    }
    return;
  case "102/00":
    setStatus(test, "Connecting");
    return;
  case "103/00":
    setStatus(test, "Waiting for server");
    return;
  case "104/01":
    onProgress(test, m);
    return;
  case "101/01":
    setStatus(test, "Testing", "next direction");
    return;
  case "106/01":
    test.completing = true;  // warnings after this leave the test complete
    setStatus(test, "Processing", "results follow");
    return;
  case "107/01":
    onResult(test, m.field1);
    return;
  case "102/01":
    return;  // first of the three unknown-type messages
  case "150/01":
    onAudit(test, m.field1.startsWith("&ad=") ? m.field1.substring(4) : m.field1);
    return;
  case "120/01":
    onReportIds(test, m.field1);
    return;
  case "400/01":
  case "500/01":
    showError(test, m.field1);
    test.errors.push(m.field1);
    // Before the start message nothing else follows: the test did not start.
    if (!test.started)
      finishTest(test, "failed", m.field1);
    else if (!test.completing)
      test.failed = m.field1;
    return;
  }
}

function onKeepalive(payload) {
  const waiters = stateWaiters;
  stateWaiters = [];
  for (const waiter of waiters)
    waiter(payload);
  const test = currentTest();
  if (!test)
    return;
  const name = KEEPALIVE_TESTS[payload.substring(0, 2)];
  const info = payload.substring(2, 4);
  $("keepalive").textContent = "agent: " + (name ? name + ", " : "") + (KEEPALIVE_STAGES[info] || info);
  // A terminated or invalid test sends nothing more; only the keep-alive tells.
  if (test.started && (info === "09" || info === "00"))
    finishTest(test, "failed", info === "09" ? "Test terminated" : "Test invalid");
}

function showError(test, text) {
  const list = test.box.querySelector(".errors");
  list.append(el("li", {}, text));
  list.hidden = false;
}

// ---------------------------------------------------------------- runs

function currentTest() {
  return job && job.running && job.current && job.current.running ? job.current : null;
}

function formEntries(test) {
  const entries = [];
  for (const [key] of test.keys)
    entries.push([key, $("key-" + test.type + "-" + key).value]);
  entries.push(["testto", $("key-testto").value]);
  entries.push(["sid", $("key-sid").value]);
  return entries;
}

// The specifications of the tests named, from the Advanced forms; the
// problems found mark their fields and are listed. Null when there are any.
function specsFor(types) {
  for (const input of document.querySelectorAll(".keys .invalid"))
    input.classList.remove("invalid");
  const problems = [];
  const specs = [];
  for (const type of types) {
    const test = TESTS.find((t) => t.type === type);
    const entries = formEntries(test);
    const { spec, bad } = buildSpec(test.type, entries);
    const found = [...bad.map((key) => ({ key, message: "may not contain \"&\" or \",\"" })),
      ...checkEntries(test.numbers, entries)];
    for (const { key, message } of found) {
      const input = $("key-" + test.type + "-" + key) || $("key-" + key);
      if (input)
        input.classList.add("invalid");
      problems.push(test.title + " " + key + ": " + message);
    }
    if (type === "firewall" && found.length === 0 && !(keyMap(spec).get("testports") || "").trim())
      problems.push("Firewall testports: name at least one port block");
    if (found.length === 0)
      specs.push({ test, spec });
  }
  const box = $("form-problems");
  box.hidden = problems.length === 0;
  box.textContent = problems.length ? "Not sent; fix these values first: " + problems.join("; ") : "";
  return problems.length ? { problems } : { specs };
}

// The Start button's series runs each firewall port block as a test of its
// own: the log the agent sends covers one block, and only the log tells a
// port the server refused from a blocked one.
function splitFirewall(specs) {
  const out = [];
  for (const item of specs) {
    const blocks = item.test.type === "firewall" ? (keyMap(item.spec).get("testports") || "").split("+").filter(Boolean) : [];
    if (blocks.length < 2) {
      out.push(item);
      continue;
    }
    const head = item.spec.replace(/(^|&)testports=[^&]*/, "");
    for (const block of blocks)
      out.push({ test: item.test, spec: head + "&testports=" + block });
  }
  return out;
}

function refuse(text) {
  $("refusal").hidden = false;
  $("refusal").textContent = text;
}

function busyText(state) {
  return "Not started: the agent is already running " + (state.test ? "a " + state.test + " test" : "a test") +
    " (from this page or another). The agent has no command to stop a test; it finishes it by itself." +
    " Start again when it has finished.";
}

async function startJob(types, mode) {
  if (job && job.running)
    return;
  $("refusal").hidden = true;
  const checked = specsFor(types);
  if (checked.problems) {
    refuse("Not started: " + checked.problems.join("; ") + " (under Advanced).");
    if (mode === "simple")
      $("advanced").open = true;
    return;
  }
  const plan = mode === "simple" ? splitFirewall(checked.specs) : checked.specs;
  job = { mode, plan, index: 0, tests: [], running: true, checking: true, started: new Date(), server: testServer };
  updateButtons();
  setState($("run-state"), "busy", "Asking the agent whether it is free");
  const state = await askAgentState();
  job.checking = false;
  if (state === null || agentBusy(state).busy) {
    job.running = false;
    const text = state === null ? "Not started: the agent did not answer." : busyText(agentBusy(state));
    refuse(text);
    setState($("run-state"), "fail", "Not started");
    $("run-detail").textContent = text;
    document.body.dataset.refused = "1";
    updateButtons();
    return;
  }
  delete document.body.dataset.refused;
  delete document.body.dataset.run;
  $("test-boxes").replaceChildren();
  $("headlines").replaceChildren();
  $("chart-box").hidden = true;
  $("progress").parentElement.hidden = false;
  $("no-stop").hidden = false;
  $("run-detail").textContent = "";
  keepaliveTimer = setInterval(() => send(command("08")), KEEPALIVE_MS);
  startTest(job.plan[0]);
}

function startTest({ test, spec }) {
  const box = $("test-box").content.firstElementChild.cloneNode(true);
  box.dataset.type = test.type;
  box.querySelector(".test-title").textContent = test.title + " test";
  box.querySelector(".spec").textContent = spec;
  box.querySelector(".audit-toggle").addEventListener("click", () => {
    const audit = box.querySelector(".audit");
    audit.hidden = !audit.hidden;
    box.querySelector(".audit-toggle").textContent = audit.hidden ? "Show the agent's log" : "Hide the agent's log";
  });
  $("test-boxes").append(box);
  const bidirectional = (keyMap(spec).get("bidirectional") || "yes") === "yes";
  const run = {
    test, type: test.type, spec, box,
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
    lastProgress: 0,
  };
  job.current = run;
  job.tests.push(run);
  if (test.chart) {
    chart.reset(test.type);
    $("chart-title").textContent = test.type === "capacity" ? "UDP rate of each search stream" : test.title + " throughput";
    $("chart-box").hidden = false;
  }
  setStatus(run, "Sent", "waiting for the agent");
  setProgress(0);
  if (!send(command("12", spec))) {
    finishTest(run, "failed", "not connected to the agent");
    return;
  }
  updateButtons();
}

function finishTest(run, outcome, detail) {
  if (!run.running)
    return;
  run.running = false;
  run.outcome = outcome;
  const failed = outcome !== "complete";
  setState(run.box.querySelector(".test-state"), failed ? "fail" : "ok", failed ? "Test failed" : "Test complete");
  run.box.querySelector(".test-detail").textContent = detail || "";
  run.detail = detail || "";
  run.audit = run.audits.join("\n\n");
  showHeadlines();
  if (job.index + 1 < job.plan.length) {
    job.index++;
    nextTest();
  } else {
    finishJob();
  }
}

// Between two tests of a series the agent is asked again: another page may
// have started one meanwhile.
async function nextTest() {
  const state = await askAgentState();
  if (!job.running)
    return;
  if (state === null || agentBusy(state).busy) {
    const text = state === null ? "the agent did not answer" : busyText(agentBusy(state));
    refuse(text);
    finishJob(text);
    return;
  }
  startTest(job.plan[job.index]);
}

function finishJob(stopped) {
  job.running = false;
  clearInterval(keepaliveTimer);
  keepaliveTimer = null;
  $("keepalive").textContent = "";
  $("no-stop").hidden = true;
  const failures = job.tests.filter((t) => t.outcome !== "complete");
  const single = job.plan.length === 1;
  const ok = failures.length === 0 && !stopped;
  setState($("run-state"), ok ? "ok" : "fail", single ? (ok ? "Test complete" : "Test failed")
    : ok ? "All tests complete" : "Some tests did not complete");
  $("run-detail").textContent = stopped || (single ? job.tests[0].detail
    : failures.map((t) => t.test.title + ": " + (t.detail || "failed")).join("; "));
  if (ok)
    setProgress(100);
  keepRun();
  document.body.dataset.run = ok ? "complete" : "failed";
  updateButtons();
}

function setStatus(run, text, detail) {
  if (!run.running)
    return;
  const stage = job.plan.length > 1 ? run.test.title + " (" + (job.index + 1) + " of " + job.plan.length + "): " : "";
  if (run.status !== text) {
    run.status = text;
    setState(run.box.querySelector(".test-state"), "busy", text);
  }
  setState($("run-state"), "busy", stage + text);
  if (detail !== undefined) {
    run.box.querySelector(".test-detail").textContent = detail;
    $("run-detail").textContent = detail;
  }
}

function setProgress(percent) {
  const value = Math.max(0, Math.min(100, percent));
  $("progress").value = value;
  $("progress-text").textContent = value + " %";
}

function directionName(letter) {
  return { d: "download", u: "upload", down: "download", up: "upload" }[letter] || letter;
}

function onProgress(run, m) {
  // Capacity announces a direction: field 1 "tt=cp", field 2 "d=down" or "d=up".
  if (m.field1 === "tt=cp") {
    run.direction = m.field2.substring(2) === "up" ? "u" : "d";
    setStatus(run, "Testing", directionName(run.direction));
    return;
  }
  const percent = Number(m.field1);
  if (Number.isFinite(percent) && percent >= 0)
    setProgress(percent);
  const detail = m.field2;
  if (!detail) {
    if (m.field1 === "100")
      setStatus(run, "Testing", "direction done");
    else if (percent === 95)
      setStatus(run, "Sending report");
    else
      setStatus(run, "Testing");
    return;
  }
  const type = run.type;
  if (type === "route") {
    setStatus(run, "Testing", "tracing");
    showRouteLive(run, parseRoute(detail));
    return;
  }
  const values = keyMap(detail);
  if (type === "firewall") {
    showFirewallLive(run, values);
    return;
  }
  const direction = values.get("d") || run.direction || "d";
  run.direction = direction;
  run.lastProgress = performance.now();
  // -1 = no reading yet: the engine has its first one after a second of data.
  const cbw = Number(values.get("cbw"));
  const reading = values.has("cbw") && Number.isFinite(cbw) && cbw >= 0;
  if (reading)
    chart.add(direction, cbw);
  let text = reading ? formatRate(cbw) : values.has("cbw") ? "measuring\u2026" : "";
  if (type !== "efficiency" && values.get("d"))
    text = directionName(direction) + (text ? ": " + text : "");
  setStatus(run, "Testing", text);
  if (type === "capacity" && values.has("tc"))
    addCapacityStream(run, direction, values);
}

// While data flows the line moves on every 250 ms, at the last reading: the
// engines take a new reading about once a second.
setInterval(() => {
  const run = currentTest();
  if (run && run.test.chart && run.status === "Testing" && performance.now() - run.lastProgress < 1500)
    chart.hold(run.direction);
}, LIVE_STEP_MS);

function onResult(run, payload) {
  // Most tests put "100" in front of their result text; route and firewall do not.
  const text = payload.startsWith("100") ? payload.substring(3) : payload;
  run.results.push(text);
  renderResults(run);
}

function onAudit(run, text) {
  run.audits.push(text);
  run.audit = run.audits.join("\n\n");
  run.box.querySelector(".audit").textContent = run.audit;
  run.box.querySelector(".audit-box").hidden = false;
  // Notes such as the transfer limit and refused ports come from the log.
  renderResults(run);
  showHeadlines();
}

function onReportIds(run, text) {
  if (!text) {
    finishTest(run, "failed", "the agent does not know this test type");
    return;
  }
  run.reportIds.push(keyMap(text));
  const items = run.reportIds.map((ids) => {
    const parts = [];
    for (const [key, label] of [["repid", "report id"], ["gid", "group"], ["ct", "connection"], ["pxy", "proxy"],
      ["tot", "HTTP used"], ["mssids", "report ids"]]) {
      if (ids.has(key))
        parts.push(key === "repid" && ids.get(key) === "-1" ? "report not stored (report id -1)" : label + " " + ids.get(key));
    }
    return el("li", {}, parts.join(", "));
  });
  if (run.rangeReports)
    items.push(el("li", {}, "reports per port range " + run.rangeReports.split("|").join(", ")));
  run.box.querySelector(".report-ids").replaceChildren(...items);
  run.box.querySelector(".report-box").hidden = false;
  if (run.reportIds.length >= run.expectedReports)
    finishTest(run, run.failed ? "failed" : "complete", run.failed || "");
}

// ---------------------------------------------------------------- summary

function headlineCard(key, value, note) {
  const spec = HEADLINES.find((h) => h.key === key);
  return el("div", { className: "headline", "data-figure": key },
    el("span", { className: "label" }, spec.label),
    el("span", { className: "value" }, formatHeadline(key, value)),
    note ? el("span", { className: "note" }, note) : null);
}

function showHeadlines() {
  const finished = job.tests.filter((t) => t.results.length);
  const { figures, notes } = runHeadlines(finished);
  const cards = HEADLINES.filter((h) => figures[h.key] !== undefined).map((h) => headlineCard(h.key, figures[h.key], notes[h.key]));
  // A test that ended without figures says why in place of its figures.
  for (const t of job.tests) {
    if (!t.running && t.outcome !== "complete" && Object.keys(testHeadlines(t).figures).length === 0)
      cards.push(el("div", { className: "headline failed", "data-test": t.type }, el("span", { className: "label" }, t.test.title),
        el("span", { className: "value" }, "no result"), el("span", { className: "note" }, t.detail || "the test failed")));
  }
  $("headlines").replaceChildren(...cards);
  job.figures = figures;
  job.notes = notes;
}

// ---------------------------------------------------------------- history

function loadHistory() {
  try {
    const list = JSON.parse(localStorage.getItem(HISTORY_KEY) || "[]");
    return Array.isArray(list) ? list.filter((e) => e && typeof e === "object" && Array.isArray(e.tests)) : [];
  } catch {
    return [];
  }
}

function saveHistory(list) {
  try {
    localStorage.setItem(HISTORY_KEY, JSON.stringify(list.slice(-HISTORY_MAX)));
  } catch {
    // A full or disabled store keeps the page working without history.
  }
}

function keepRun() {
  const finished = job.tests.filter((t) => !t.running && t.outcome);
  if (!finished.length)
    return;
  const time = job.started.toISOString();
  const entry = {
    id: "run-" + job.started.getTime().toString(36),
    time,
    server: job.server,
    outcome: finished.every((t) => t.outcome === "complete") && finished.length === job.plan.length ? "complete" : "partial",
    figures: job.figures || {},
    notes: job.notes || {},
    tests: finished.map((t) => {
      const reportId = t.reportIds.length ? Number(t.reportIds[t.reportIds.length - 1].get("repid")) : null;
      return { type: t.type, outcome: t.outcome, error: t.outcome === "complete" ? "" : t.detail,
        reportId: Number.isFinite(reportId) && reportId > 0 ? reportId : null, figures: testHeadlines(t).figures };
    }),
  };
  const list = loadHistory();
  list.push(entry);
  saveHistory(list);
  showHistory();
}

// The figures with a column of their own in the list; the others share one.
const HISTORY_COLUMNS = ["download_mbps", "upload_mbps", "latency_ms", "jitter_ms", "loss_pct", "mos", "hops"];

function testNames(entry) {
  return [...new Set(entry.tests.map((t) => t.type))].join(", ");
}

function fileName(entries, suffix) {
  const stamp = entries.length === 1 ? entries[0].time.replace(/[:.]/g, "-") : "all";
  return "tarn-runs-" + stamp + "." + suffix;
}

function showHistory() {
  const list = loadHistory();
  const body = $("history").tBodies[0];
  const rows = list.slice().reverse().map((entry) => {
    const f = entry.figures || {};
    const pick = el("input", { type: "checkbox", className: "pick-run", value: entry.id, "aria-label": "compare this run" });
    pick.addEventListener("change", updateCompare);
    const json = el("button", { type: "button", className: "download-json" }, "JSON");
    json.addEventListener("click", () => download(fileName([entry], "json"), "application/json", historyJson([entry])));
    const csv = el("button", { type: "button", className: "download-csv" }, "CSV");
    csv.addEventListener("click", () => download(fileName([entry], "csv"), "text/csv", historyCsv([entry])));
    const cells = [pick, new Date(entry.time).toLocaleString(), entry.server, testNames(entry),
      ...HISTORY_COLUMNS.map((k) => formatHeadline(k, f[k]) || "\u2013"),
      HEADLINES.filter((h) => !HISTORY_COLUMNS.includes(h.key) && f[h.key] !== undefined)
        .map((h) => h.label + " " + formatHeadline(h.key, f[h.key])).join(", ") || "\u2013",
      el("span", {}, json, " ", csv)];
    const row = el("tr", { "data-id": entry.id }, ...cells.map((c) => el("td", {}, c)));
    return row;
  });
  body.replaceChildren(...rows);
  $("history").hidden = list.length === 0;
  $("history-empty").hidden = list.length > 0;
  for (const id of ["download-all-json", "download-all-csv", "clear-history"])
    $(id).disabled = list.length === 0;
  updateCompare();
}

function pickedRuns() {
  const ids = [...document.querySelectorAll(".pick-run:checked")].map((box) => box.value);
  return loadHistory().filter((e) => ids.includes(e.id));
}

function updateCompare() {
  $("compare").disabled = pickedRuns().length !== 2;
}

function compareRuns() {
  const runs = pickedRuns().sort((a, b) => a.time.localeCompare(b.time));
  if (runs.length !== 2)
    return;
  const rows = [["Time", ...runs.map((r) => new Date(r.time).toLocaleString())], ["Server", ...runs.map((r) => r.server)],
    ["Tests", ...runs.map(testNames)]];
  for (const h of HEADLINES) {
    if (runs.every((r) => r.figures[h.key] === undefined))
      continue;
    rows.push([h.label, ...runs.map((r) => {
      const value = formatHeadline(h.key, r.figures[h.key]) || "\u2013";
      const note = (r.notes || {})[h.key];
      return note ? value + " (" + note + ")" : value;
    })]);
  }
  $("comparison").replaceChildren(el("h3", {}, "Two runs side by side"), table("comparison", ["", "Earlier", "Later"], rows));
  $("comparison").hidden = false;
}

// ---------------------------------------------------------------- results

function renderResults(run) {
  const box = run.box.querySelector(".results");
  const type = run.type;
  const parts = [];
  if (type === "speed" || type === "efficiency")
    parts.push(...speedResults(run));
  else if (type === "capacity")
    parts.push(...capacityResults(run));
  else if (type === "voip")
    parts.push(...voipResults(run));
  else if (type === "route")
    parts.push(...routeResults(run));
  else if (type === "firewall")
    parts.push(...firewallResults(run));
  else if (type === "dhcp")
    parts.push(...dhcpResults(run));
  if (run.results.length)
    parts.push(allFields(run));
  box.replaceChildren(...parts);
}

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

function speedResults(run) {
  const columns = directionColumns(run);
  if (columns.length === 0)
    return [noFigures()];
  const rows = figureRows(SPEED_FIGURES, columns);
  rows.splice(1, 0, ["Throughput", ...columns.map((c) => formatRate(c.values.get("bw")) || shown(c.values.get("bw")))]);
  return [...notesList(run), table("figures", ["Figure", ...columns.map((c) => c.name)], rows)];
}

function capacityResults(run) {
  run.box.querySelector(".live").replaceChildren();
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

function addCapacityStream(run, direction, values) {
  const list = run.streams[direction] || (run.streams[direction] = []);
  list.push(values);
  if (run.results.length === 0)
    run.box.querySelector(".live").replaceChildren(...capacityStreamTables(run));
  else
    renderResults(run);
}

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

function hopTable(route) {
  return table("hops", HOP_COLUMNS, route.hops.map((cells) => cells.map((c) => c)));
}

function routeHeading(route, index) {
  return el("h4", {}, "Trace " + (index + 1) + ": direction " + (route.direction || "?") + ", address " +
    (route.address || "?") + ", " + (route.pingsPerHop || "?") + " pings per hop" +
    (route.bidirectional ? ", both ways " + route.bidirectional : ""));
}

let lastRouteDraw = 0;
function showRouteLive(run, route) {
  // The hop table comes with every progress message; redraw at most a few times a second.
  const now = performance.now();
  if (now - lastRouteDraw < 200)
    return;
  lastRouteDraw = now;
  run.box.querySelector(".live").replaceChildren(el("p", {}, "In progress:"), routeHeading(route, run.results.length), hopTable(route));
}

function routeResults(run) {
  run.box.querySelector(".live").replaceChildren();
  const out = [];
  run.results.forEach((text, index) => {
    const route = parseRoute(text);
    out.push(routeHeading(route, index), hopTable(route));
  });
  return [...notesList(run), ...out];
}

function showFirewallLive(run, values) {
  // Report ids of the ranges tested so far, one per range.
  if (values.has("mssids"))
    run.rangeReports = values.get("mssids");
  const parts = ["open " + (values.get("po") ?? "?"), "blocked " + (values.get("pb") ?? "?")];
  if (values.has("info"))
    parts.push("testing " + values.get("info") + (values.get("tgt") ? " at " + values.get("tgt") : "") +
      (values.has("tpp") ? " with " + values.get("tpp") + " connections" : ""));
  setStatus(run, "Testing", parts.join(", "));
}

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

// Every key of every result text, for what the tables above leave out.
function allFields(run) {
  const rows = [];
  run.results.forEach((text, index) => {
    for (const [key, value] of keyValues(text))
      rows.push([String(index + 1), key, shorten(value)]);
  });
  return el("details", { className: "all-fields" }, el("summary", {}, "All result fields, as the agent sent them"),
    table("fields", ["Result", "Key", "Value"], rows));
}

// ---------------------------------------------------------------- forms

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
        const range = test.numbers && test.numbers[key];
        input = el("input", { id, name: key, type: "text", spellcheck: "false", ...(range ? { inputmode: "numeric" } : {}) });
        input.value = value;
        if (range)
          input.title = "a whole number from " + range[0] + " to " + range[1];
      }
      return el("div", { className: value.length > 24 ? "field wide" : "field" }, el("label", { for: id }, el("code", {}, key), " ", label), input);
    });
    forms.append(el("fieldset", { id: "form-" + test.type, className: "keys", hidden: "" },
      el("legend", {}, test.title + " keys"), el("p", { className: "about" }, test.about), ...fields));
  }
  $("key-testto").value = testServer;
  $("key-sid").value = "page-" + Date.now().toString(36);
  const wanted = params.get("test");
  if (wanted && TESTS.some((t) => t.type === wanted)) {
    select.value = wanted;
    $("advanced").open = true;
  }
  select.addEventListener("change", showForm);
  showForm();
}

function showForm() {
  const type = $("test-type").value;
  for (const test of TESTS)
    $("form-" + test.type).hidden = test.type !== type;
  updateButtons();
}

function simpleTypes() {
  return [...PRESET, ...EXTRAS.filter((type) => $("add-" + type).checked)];
}

function updateButtons() {
  const busy = Boolean(job && job.running);
  $("run").disabled = busy || !confirmed;
  $("start").disabled = busy || !confirmed;
  $("test-type").disabled = busy;
  const names = simpleTypes().map((type) => TESTS.find((t) => t.type === type).title.toLowerCase());
  $("start-plan").textContent = "runs " + names.slice(0, -1).join(", ") + " and " + names[names.length - 1] +
    " against " + testServer;
}

// ---------------------------------------------------------------- start

const chart = new BandwidthChart($("chart"), $("chart-legend"));
buildForms();
showHistory();
$("server").textContent = testServer;
$("start").addEventListener("click", () => startJob(simpleTypes(), "simple"));
$("run").addEventListener("click", () => startJob([$("test-type").value], "advanced"));
for (const type of EXTRAS)
  $("add-" + type).addEventListener("change", updateButtons);
$("reconnect").addEventListener("click", connect);
$("no-agent-retry").addEventListener("click", connect);
$("update").addEventListener("click", () => send(command("09", "", "", "250")));
$("compare").addEventListener("click", compareRuns);
$("download-all-json").addEventListener("click", () => download(fileName(loadHistory(), "json"), "application/json", historyJson(loadHistory())));
$("download-all-csv").addEventListener("click", () => download(fileName(loadHistory(), "csv"), "text/csv", historyCsv(loadHistory())));
$("clear-history").addEventListener("click", () => {
  saveHistory([]);
  $("comparison").hidden = true;
  showHistory();
});
connect();
