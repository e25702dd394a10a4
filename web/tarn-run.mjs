// The run sequence: one test at a time, or the Start button's series of them.
// It asks the agent whether it is free, sends each test's specification, reads
// the agent's messages about the running test and tells the view what
// changed. No DOM here, so that node can test it directly: messages in,
// commands out through `send`, and calls on `view`.
import { command, parseMessage, keyMap, buildSpec, parseRoute, KEEPALIVE_STAGES, KEEPALIVE_TESTS } from "./tarn-protocol.mjs";
import { TESTS } from "./tarn-tests.mjs";
import { runHeadlines, checkEntries, agentBusy, formatRate, directionName } from "./tarn-summary.mjs";

// ---------------------------------------------------------------- plans

// The specifications of the tests named from their form entries
// (entriesOf(test) gives [key, value] pairs). Problems name the fields to mark.
export function checkSpecs(types, entriesOf) {
  const problems = [];
  const invalid = [];
  const specs = [];
  for (const type of types) {
    const test = TESTS.find((t) => t.type === type);
    const entries = entriesOf(test);
    const { spec, bad } = buildSpec(test.type, entries);
    const found = [...bad.map((key) => ({ key, message: "may not contain \"&\" or \",\"" })),
      ...checkEntries(test.numbers, entries)];
    for (const { key, message } of found) {
      invalid.push({ type: test.type, key });
      problems.push(test.title + " " + key + ": " + message);
    }
    if (type === "firewall" && found.length === 0 && !(keyMap(spec).get("testports") || "").trim())
      problems.push("Firewall testports: name at least one port block");
    if (found.length === 0)
      specs.push({ test, spec });
  }
  return { specs, problems, invalid };
}

// The Start button's series runs each firewall port block as a test of its
// own: the log the agent sends covers one block, and only the log tells a
// port the server refused from a blocked one.
export function splitFirewall(specs) {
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

export function busyText(state) {
  return "Not started: the agent is already running " + (state.test ? "a " + state.test + " test" : "a test") +
    " (from this page or another). The agent has no command to stop a test; it finishes it by itself." +
    " Start again when it has finished.";
}

// A route test both ways posts a report per trace.
function expectedReports(test, spec) {
  const bidirectional = (keyMap(spec).get("bidirectional") || "yes") === "yes";
  return test.type === "route" && bidirectional ? 2 : 1;
}

// Most tests put "100" in front of their result text; route and firewall do not.
export function resultText(payload) {
  return payload.startsWith("100") ? payload.substring(3) : payload;
}

// ---------------------------------------------------------------- the sequence

// view: checking(job), notStarted(text), refusal(text), jobStarted(job), testStarted(run),
// status(run, {text, detail, stage, changed}), progress(percent), keepalive(text), error(run, text),
// chartSample(direction, kbps), live(run, data), results(run), audit(run), reportIds(run),
// testFinished(run), jobFinished(job, {ok, state, detail}), busyChanged().
export class RunSequence {
  constructor({ send, view, server, now = () => performance.now(), timers = globalThis, keepaliveMs = 2000, stateWaitMs = 3000 }) {
    this.send = send;
    this.view = view;
    this.server = server;
    this.now = now;
    this.timers = timers;
    this.keepaliveMs = keepaliveMs;
    this.stateWaitMs = stateWaitMs;
    this.job = null;        // the series in progress, or the last one
    this.keepaliveTimer = null;
    this.stateWaiters = [];
  }

  get running() {
    return Boolean(this.job && this.job.running);
  }

  // The test whose messages the agent sends now, or null.
  current() {
    const job = this.job;
    return job && job.running && job.current && job.current.running ? job.current : null;
  }

  // The agent's own view: a keep-alive answers with the running test and its stage.
  askAgentState() {
    return new Promise((resolve) => {
      const timer = this.timers.setTimeout(() => {
        this.stateWaiters = this.stateWaiters.filter((w) => w !== done);
        resolve(null);
      }, this.stateWaitMs);
      const done = (payload) => {
        this.timers.clearTimeout(timer);
        resolve(payload);
      };
      this.stateWaiters.push(done);
      if (!this.send(command("08")))
        done(null);
    });
  }

  // plan: [{test, spec}] in order; mode "simple" (Start) or "advanced".
  async start(plan, mode) {
    if (this.running)
      return;
    const job = { mode, plan, index: 0, tests: [], running: true, checking: true, started: new Date(), server: this.server };
    this.job = job;
    this.view.checking(job);
    const state = await this.askAgentState();
    job.checking = false;
    if (state === null || agentBusy(state).busy) {
      job.running = false;
      this.view.notStarted(state === null ? "Not started: the agent did not answer." : busyText(agentBusy(state)));
      return;
    }
    this.view.jobStarted(job);
    this.keepaliveTimer = this.timers.setInterval(() => this.send(command("08")), this.keepaliveMs);
    this.startTest(job.plan[0]);
  }

  startTest({ test, spec }) {
    const run = {
      test, type: test.type, spec,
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
      expectedReports: expectedReports(test, spec),
      status: "",
      lastProgress: 0,
    };
    this.job.current = run;
    this.job.tests.push(run);
    this.view.testStarted(run);
    this.setStatus(run, "Sent", "waiting for the agent");
    this.view.progress(0);
    if (!this.send(command("12", spec))) {
      this.finishTest(run, "failed", "not connected to the agent");
      return;
    }
    this.view.busyChanged();
  }

  finishTest(run, outcome, detail) {
    if (!run.running)
      return;
    run.running = false;
    run.outcome = outcome;
    run.detail = detail || "";
    run.audit = run.audits.join("\n\n");
    this.summarise();
    this.view.testFinished(run);
    const job = this.job;
    if (job.index + 1 < job.plan.length) {
      job.index++;
      this.nextTest(job);
    } else {
      this.finishJob();
    }
  }

  // Between two tests of a series the agent is asked again: another page may
  // have started one meanwhile.
  async nextTest(job) {
    const state = await this.askAgentState();
    if (!job.running)
      return;
    if (state === null || agentBusy(state).busy) {
      const text = state === null ? "the agent did not answer" : busyText(agentBusy(state));
      this.view.refusal(text);
      this.finishJob(text);
      return;
    }
    this.startTest(job.plan[job.index]);
  }

  finishJob(stopped) {
    const job = this.job;
    job.running = false;
    this.timers.clearInterval(this.keepaliveTimer);
    this.keepaliveTimer = null;
    const failures = job.tests.filter((t) => t.outcome !== "complete");
    const single = job.plan.length === 1;
    const ok = failures.length === 0 && !stopped;
    const state = single ? (ok ? "Test complete" : "Test failed") : ok ? "All tests complete" : "Some tests did not complete";
    const detail = stopped || (single ? job.tests[0].detail
      : failures.map((t) => t.test.title + ": " + (t.detail || "failed")).join("; "));
    this.view.jobFinished(job, { ok, state, detail });
  }

  // The headline figures of the tests with results so far.
  summarise() {
    const { figures, notes } = runHeadlines(this.job.tests.filter((t) => t.results.length));
    this.job.figures = figures;
    this.job.notes = notes;
  }

  setStatus(run, text, detail) {
    if (!run.running)
      return;
    const job = this.job;
    const stage = job.plan.length > 1 ? run.test.title + " (" + (job.index + 1) + " of " + job.plan.length + "): " : "";
    const changed = run.status !== text;
    run.status = text;
    this.view.status(run, { text, detail, stage, changed });
  }

  // The socket closed: nobody answers the waiters, and the running test is lost.
  disconnected() {
    const waiters = this.stateWaiters;
    this.stateWaiters = [];
    for (const waiter of waiters)
      waiter(null);
    const run = this.current();
    if (run)
      this.finishTest(run, "failed", "connection to the agent closed");
  }

  // ---------------------------------------------------------------- messages

  receive(text, m = parseMessage(text)) {
    const run = this.current();
    if (!m) {
      if (run && !run.started && /^Test Init Entered|^.* test created$/.test(text))
        this.setStatus(run, "Initialising");
      return;
    }
    const key = m.code + "/" + m.type;
    if (key === "100/08") {
      this.onKeepalive(m.field1);
      return;
    }
    if (!run)
      return;
    switch (key) {
    case "504/01":
    case "505/01":
    case "510/01":
      this.view.error(run, m.field1 + (m.field2 ? " " + m.field2 : ""));
      return;
    case "101/00":
      if (m.field1 || m.head.endsWith("020000")) {
        run.started = true;
        // The firewall test says how many ports it will probe ("ptbt=").
        const ports = m.field1.startsWith("ptbt=") ? m.field1.substring(5) : "";
        this.setStatus(run, "Testing", ports ? ports + " ports to test" : "started");
      } else {
        this.setStatus(run, "Initialising");
      }
      return;
    case "102/00":
      this.setStatus(run, "Connecting");
      return;
    case "103/00":
      this.setStatus(run, "Waiting for server");
      return;
    case "104/01":
      this.onProgress(run, m);
      return;
    case "101/01":
      this.setStatus(run, "Testing", "next direction");
      return;
    case "106/01":
      run.completing = true;  // warnings after this leave the test complete
      this.setStatus(run, "Processing", "results follow");
      return;
    case "107/01":
      run.results.push(resultText(m.field1));
      this.view.results(run);
      return;
    case "150/01":
      this.onAudit(run, m.field1.startsWith("&ad=") ? m.field1.substring(4) : m.field1);
      return;
    case "120/01":
      this.onReportIds(run, m.field1);
      return;
    case "400/01":
    case "500/01":
      this.view.error(run, m.field1);
      run.errors.push(m.field1);
      // Before the start message nothing else follows: the test did not start.
      if (!run.started)
        this.finishTest(run, "failed", m.field1);
      else if (!run.completing)
        run.failed = m.field1;
      return;
    default:
      return;  // 102/01 and the like say nothing the page shows
    }
  }

  onKeepalive(payload) {
    const waiters = this.stateWaiters;
    this.stateWaiters = [];
    for (const waiter of waiters)
      waiter(payload);
    const run = this.current();
    if (!run)
      return;
    const name = KEEPALIVE_TESTS[payload.substring(0, 2)];
    const info = payload.substring(2, 4);
    this.view.keepalive("agent: " + (name ? name + ", " : "") + (KEEPALIVE_STAGES[info] || info));
    // A terminated or invalid test sends nothing more; only the keep-alive tells.
    if (run.started && (info === "09" || info === "00"))
      this.finishTest(run, "failed", info === "09" ? "Test terminated" : "Test invalid");
  }

  onProgress(run, m) {
    // Capacity announces a direction: field 1 "tt=cp", field 2 "d=down" or "d=up".
    if (m.field1 === "tt=cp") {
      run.direction = m.field2.substring(2) === "up" ? "u" : "d";
      this.setStatus(run, "Testing", directionName(run.direction));
      return;
    }
    const percent = Number(m.field1);
    if (Number.isFinite(percent) && percent >= 0)
      this.view.progress(percent);
    const detail = m.field2;
    if (!detail) {
      if (m.field1 === "100")
        this.setStatus(run, "Testing", "direction done");
      else if (percent === 95)
        this.setStatus(run, "Sending report");
      else
        this.setStatus(run, "Testing");
      return;
    }
    const type = run.type;
    if (type === "route") {
      this.setStatus(run, "Testing", "tracing");
      this.view.live(run, parseRoute(detail));
      return;
    }
    const values = keyMap(detail);
    if (type === "firewall") {
      this.onFirewallProgress(run, values);
      return;
    }
    const direction = values.get("d") || run.direction || "d";
    run.direction = direction;
    run.lastProgress = this.now();
    // -1 = no reading yet: the engine has its first one after a second of data.
    const cbw = Number(values.get("cbw"));
    const reading = values.has("cbw") && Number.isFinite(cbw) && cbw >= 0;
    if (reading)
      this.view.chartSample(direction, cbw);
    let text = reading ? formatRate(cbw) : values.has("cbw") ? "measuring\u2026" : "";
    if (type !== "efficiency" && values.get("d"))
      text = directionName(direction) + (text ? ": " + text : "");
    this.setStatus(run, "Testing", text);
    if (type === "capacity" && values.has("tc")) {
      run.streams[direction] = run.streams[direction] || [];
      run.streams[direction].push(values);
      this.view.live(run);
    }
  }

  onFirewallProgress(run, values) {
    // Report ids of the ranges tested so far, one per range.
    if (values.has("mssids"))
      run.rangeReports = values.get("mssids");
    const parts = ["open " + (values.get("po") ?? "?"), "blocked " + (values.get("pb") ?? "?")];
    if (values.has("info"))
      parts.push("testing " + values.get("info") + (values.get("tgt") ? " at " + values.get("tgt") : "") +
        (values.has("tpp") ? " with " + values.get("tpp") + " connections" : ""));
    this.setStatus(run, "Testing", parts.join(", "));
  }

  onAudit(run, text) {
    run.audits.push(text);
    run.audit = run.audits.join("\n\n");
    // Notes such as the transfer limit and refused ports come from the log.
    this.summarise();
    this.view.audit(run);
  }

  onReportIds(run, text) {
    if (!text) {
      this.finishTest(run, "failed", "the agent does not know this test type");
      return;
    }
    run.reportIds.push(keyMap(text));
    this.view.reportIds(run);
    if (run.reportIds.length >= run.expectedReports)
      this.finishTest(run, run.failed ? "failed" : "complete", run.failed || "");
  }
}
