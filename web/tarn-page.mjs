// The test page: talks to the agent on this machine, runs one test at a time
// (or the Start button's series of them), shows the headline figures, keeps
// finished runs in this browser, and lays out every figure under Details.
// The parts: tarn-link.mjs (the socket), tarn-run.mjs (the run sequence),
// tarn-history.mjs (earlier runs), tarn-results.mjs (figures per test type).
// This file wires them to the page's elements.
import { TESTS } from "./tarn-tests.mjs";
import { AgentLink } from "./tarn-link.mjs";
import { RunSequence, checkSpecs, splitFirewall } from "./tarn-run.mjs";
import { HistoryPanel } from "./tarn-history.mjs";
import { renderResults, renderLive, headlineCards, reportIdItems } from "./tarn-results.mjs";
import { BandwidthChart } from "./tarn-chart.mjs";
import { $, el, shorten, setState } from "./tarn-dom.mjs";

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
const LIVE_STEP_MS = 250;
// What the Start button runs, in order; the boxes add the others.
const PRESET = ["speed", "voip", "route"];
const EXTRAS = ["capacity", "firewall", "dhcp"];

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

// ---------------------------------------------------------------- the agent

function showNoAgent(show) {
  $("no-agent").hidden = !show;
  $("no-agent-url").textContent = agentUrl;
  $("no-agent-origin").textContent = location.origin;
  $("no-agent-port").textContent = String(agentPort) + (secure ? " and " + (agentPort + 2) + " for TLS" : "");
}

const link = new AgentLink(agentUrl, { versionMin, versionMax, server: testServer }, {
  connecting() {
    updateButtons();
    setState($("agent"), "", "connecting to " + agentUrl);
    setState($("version"), "", "?");
    setState($("confirm"), "", "waiting");
  },
  unreachable(error) {
    setState($("agent"), "fail", "cannot connect to " + agentUrl + ": " + error.message);
    showNoAgent(true);
  },
  opened() {
    setState($("agent"), "ok", "connected to " + agentUrl);
    $("reconnect").hidden = true;
    showNoAgent(false);
  },
  silent() {
    setState($("agent"), "fail", "no agent answered at " + agentUrl + ": start it with ./run.sh or tarn (see below)");
    showNoAgent(true);
  },
  closed(wasOpen) {
    if (wasOpen)
      setState($("agent"), "fail", "connection to the agent closed; start it again with ./run.sh or tarn, then Reconnect");
    $("reconnect").hidden = false;
    runner.disconnected();
    updateButtons();
  },
  sent: (text) => logMessage("out", text),
  received: (text) => logMessage("in", text),
  version: (text) => setState($("version"), "ok", text),
  versionCheck: (state, text) => setState($("version-check"), state, text),
  updateOffered(shown) {
    $("update").hidden = !shown;
  },
  confirm(state, text) {
    setState($("confirm"), state, text);
    if (state === "ok")
      updateButtons();
  },
  message: (text, m) => runner.receive(text, m),
});

// ---------------------------------------------------------------- runs

const chart = new BandwidthChart($("chart"), $("chart-legend"));
const runHistory = new HistoryPanel(localStorage);
// The box of each test under Details.
const boxes = new WeakMap();

function refuse(text) {
  $("refusal").hidden = false;
  $("refusal").textContent = text;
}

function setProgress(percent) {
  const value = Math.max(0, Math.min(100, percent));
  $("progress").value = value;
  $("progress-text").textContent = value + " %";
}

function showError(run, text) {
  const list = boxes.get(run).querySelector(".errors");
  list.append(el("li", {}, text));
  list.hidden = false;
}

function newTestBox(run) {
  const box = $("test-box").content.firstElementChild.cloneNode(true);
  box.dataset.type = run.type;
  box.querySelector(".test-title").textContent = run.test.title + " test";
  box.querySelector(".spec").textContent = run.spec;
  box.querySelector(".audit-toggle").addEventListener("click", () => {
    const audit = box.querySelector(".audit");
    audit.hidden = !audit.hidden;
    box.querySelector(".audit-toggle").textContent = audit.hidden ? "Show the agent's log" : "Hide the agent's log";
  });
  return box;
}

const runner = new RunSequence({
  send: (text) => link.send(text),
  server: testServer,
  view: {
    checking() {
      updateButtons();
      setState($("run-state"), "busy", "Asking the agent whether it is free");
    },
    notStarted(text) {
      refuse(text);
      setState($("run-state"), "fail", "Not started");
      $("run-detail").textContent = text;
      document.body.dataset.refused = "1";
      updateButtons();
    },
    refusal: refuse,
    jobStarted() {
      delete document.body.dataset.refused;
      delete document.body.dataset.run;
      $("test-boxes").replaceChildren();
      $("headlines").replaceChildren();
      $("chart-box").hidden = true;
      $("progress").parentElement.hidden = false;
      $("no-stop").hidden = false;
      $("run-detail").textContent = "";
    },
    testStarted(run) {
      const box = newTestBox(run);
      boxes.set(run, box);
      $("test-boxes").append(box);
      if (run.test.chart) {
        chart.reset(run.type);
        $("chart-title").textContent = run.type === "capacity" ? "UDP rate of each search stream" : run.test.title + " throughput";
        $("chart-box").hidden = false;
      }
    },
    status(run, { text, detail, stage, changed }) {
      const box = boxes.get(run);
      if (changed)
        setState(box.querySelector(".test-state"), "busy", text);
      setState($("run-state"), "busy", stage + text);
      if (detail !== undefined) {
        box.querySelector(".test-detail").textContent = detail;
        $("run-detail").textContent = detail;
      }
    },
    progress: setProgress,
    keepalive(text) {
      $("keepalive").textContent = text;
    },
    error: showError,
    chartSample: (direction, kbps) => chart.add(direction, kbps),
    live: (run, data) => renderLive(run, boxes.get(run), data),
    results: (run) => renderResults(run, boxes.get(run)),
    audit(run) {
      const box = boxes.get(run);
      box.querySelector(".audit").textContent = run.audit;
      box.querySelector(".audit-box").hidden = false;
      renderResults(run, box);
      $("headlines").replaceChildren(...headlineCards(runner.job));
    },
    reportIds(run) {
      const box = boxes.get(run);
      box.querySelector(".report-ids").replaceChildren(...reportIdItems(run));
      box.querySelector(".report-box").hidden = false;
    },
    testFinished(run) {
      const box = boxes.get(run);
      const failed = run.outcome !== "complete";
      setState(box.querySelector(".test-state"), failed ? "fail" : "ok", failed ? "Test failed" : "Test complete");
      box.querySelector(".test-detail").textContent = run.detail;
      $("headlines").replaceChildren(...headlineCards(runner.job));
    },
    jobFinished(job, { ok, state, detail }) {
      $("keepalive").textContent = "";
      $("no-stop").hidden = true;
      setState($("run-state"), ok ? "ok" : "fail", state);
      $("run-detail").textContent = detail;
      if (ok)
        setProgress(100);
      runHistory.keep(job);
      document.body.dataset.run = ok ? "complete" : "failed";
      updateButtons();
    },
    busyChanged: updateButtons,
  },
});

// While data flows the line moves on every 250 ms, at the last reading: the
// engines take a new reading about once a second.
setInterval(() => {
  const run = runner.current();
  if (run && run.test.chart && run.status === "Testing" && performance.now() - run.lastProgress < 1500)
    chart.hold(run.direction);
}, LIVE_STEP_MS);

function formEntries(test) {
  const entries = [];
  for (const [key] of test.keys)
    entries.push([key, $("key-" + test.type + "-" + key).value]);
  entries.push(["testto", $("key-testto").value]);
  entries.push(["sid", $("key-sid").value]);
  return entries;
}

// The specifications of the tests named, from the Advanced forms; the
// problems found mark their fields and are listed.
function specsFor(types) {
  for (const input of document.querySelectorAll(".keys .invalid"))
    input.classList.remove("invalid");
  const { specs, problems, invalid } = checkSpecs(types, formEntries);
  for (const { type, key } of invalid) {
    const input = $("key-" + type + "-" + key) || $("key-" + key);
    if (input)
      input.classList.add("invalid");
  }
  const box = $("form-problems");
  box.hidden = problems.length === 0;
  box.textContent = problems.length ? "Not sent; fix these values first: " + problems.join("; ") : "";
  return { specs, problems };
}

function startJob(types, mode) {
  if (runner.running)
    return;
  $("refusal").hidden = true;
  const { specs, problems } = specsFor(types);
  if (problems.length) {
    refuse("Not started: " + problems.join("; ") + " (under Advanced).");
    if (mode === "simple")
      $("advanced").open = true;
    return;
  }
  runner.start(mode === "simple" ? splitFirewall(specs) : specs, mode);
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
  const busy = runner.running;
  $("run").disabled = busy || !link.confirmed;
  $("start").disabled = busy || !link.confirmed;
  $("test-type").disabled = busy;
  const names = simpleTypes().map((type) => TESTS.find((t) => t.type === type).title.toLowerCase());
  $("start-plan").textContent = "runs " + names.slice(0, -1).join(", ") + " and " + names[names.length - 1] +
    " against " + testServer;
}

// ---------------------------------------------------------------- start

buildForms();
runHistory.show();
$("server").textContent = testServer;
$("start").addEventListener("click", () => startJob(simpleTypes(), "simple"));
$("run").addEventListener("click", () => startJob([$("test-type").value], "advanced"));
for (const type of EXTRAS)
  $("add-" + type).addEventListener("change", updateButtons);
$("reconnect").addEventListener("click", () => link.connect());
$("no-agent-retry").addEventListener("click", () => link.connect());
$("update").addEventListener("click", () => link.requestUpdate());
link.connect();
