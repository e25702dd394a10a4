// The page's run sequence without a browser: agent messages in the exact form
// the agent sends them go in, and the commands it sends and what it tells the
// page come out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { command } from '../../web/tarn-protocol.mjs';
import { TESTS } from '../../web/tarn-tests.mjs';
import { RunSequence, checkSpecs, splitFirewall, resultText } from '../../web/tarn-run.mjs';

// An agent message: the same head as a command, with "%%" in front.
const agent = (code, type, field1 = '', field2 = '') => '%%' + command(type, field1, field2, code).substring(2);
const keepalive = (payload) => agent('100', '08', payload);
const STARTED = '%%010100010100020000';
const IDLE = keepalive('0010');
const flush = () => new Promise((resolve) => setImmediate(resolve));
const testOf = (type) => TESTS.find((t) => t.type === type);

// A sequence whose sends and view calls are recorded; keep-alive ticks are
// fired by hand. The state check waits long enough for a loaded machine
// unless a case needs the agent to stay silent.
function harness({ connected = true, stateWaitMs = 10000 } = {}) {
  const socket = { connected };
  const sent = [];
  const calls = [];
  const intervals = new Set();
  const view = new Proxy({}, { get: (_, name) => (...args) => calls.push([name, ...args]) });
  const timers = {
    setTimeout, clearTimeout,
    setInterval: (fn) => { intervals.add(fn); return fn; },
    clearInterval: (fn) => intervals.delete(fn),
  };
  let clock = 0;
  const runner = new RunSequence({
    send: (text) => { if (socket.connected) sent.push(text); return socket.connected; },
    view, server: '127.0.0.1:8080', timers, stateWaitMs, now: () => ++clock,
  });
  const named = (name) => calls.filter((c) => c[0] === name).map((c) => c.slice(1));
  const h = {
    runner, sent, calls, intervals, named,
    feed: (...texts) => { for (const t of texts) runner.receive(t); },
    disconnect: () => { socket.connected = false; runner.disconnected(); },
    // Starts a plan and answers the agent's state check with payload.
    async start(plan, answer = '0010', mode = 'advanced') {
      const started = runner.start(plan, mode);
      await flush();
      if (answer !== null) runner.receive(keepalive(answer));
      await started;
      await flush();
    },
    statuses: () => named('status').map(([, s]) => s.stage + s.text + (s.detail !== undefined ? ' / ' + s.detail : '')),
    finished: () => named('jobFinished').map(([, outcome]) => outcome),
  };
  return h;
}

const speed = { test: testOf('speed'), spec: 'testtype=speed&testtime=3000' };

test('a speed test: state check, specification, progress, result, audit, report id', async () => {
  const h = harness();
  await h.start([speed]);
  assert.deepEqual(h.sent, [command('08'), command('12', speed.spec)]);
  assert.equal(h.intervals.size, 1);
  const run = h.runner.current();
  assert.equal(run.type, 'speed');

  h.feed('Speed test created', '%%010100010100000000', STARTED,
    agent('104', '01', '020', 'cbw=-1&d=d'), agent('104', '01', '042', 'cbw=900&d=d'), agent('104', '01', '100'),
    agent('101', '01'), agent('104', '01', '060', 'cbw=1500&d=u'),
    agent('106', '01'), agent('107', '01', '100&dir=d&bw=1200&ravg=3'), agent('107', '01', '100&dir=u&bw=800'),
    // A warning after the results leaves the test complete.
    agent('500', '01', 'late warning'),
    agent('150', '01', '&ad=Speed Test Audit'), agent('120', '01', '&repid=17&gid=-1'));

  assert.deepEqual(h.statuses(), [
    'Sent / waiting for the agent', 'Initialising', 'Initialising', 'Testing / started',
    'Testing / download: measuring\u2026', 'Testing / download: 900 kbit/s', 'Testing / direction done',
    'Testing / next direction', 'Testing / upload: 1.50 Mbit/s', 'Processing / results follow',
  ]);
  assert.deepEqual(h.named('progress').map(([p]) => p), [0, 20, 42, 100, 60]);
  assert.deepEqual(h.named('chartSample'), [['d', 900], ['u', 1500]]);
  assert.deepEqual(run.results, ['&dir=d&bw=1200&ravg=3', '&dir=u&bw=800']);
  assert.equal(run.audit, 'Speed Test Audit');
  assert.deepEqual(h.named('error').map(([, text]) => text), ['late warning']);
  assert.equal(run.outcome, 'complete');
  assert.deepEqual(h.finished(), [{ ok: true, state: 'Test complete', detail: '' }]);
  assert.deepEqual(h.runner.job.figures, { download_mbps: 1.2, upload_mbps: 0.8, latency_ms: 3 });
  assert.equal(h.intervals.size, 0, 'the keep-alive timer stops with the run');
  assert.equal(h.runner.running, false);
  // Messages after the end concern no test.
  h.feed(agent('107', '01', '100&dir=d&bw=1'));
  assert.equal(run.results.length, 2);
});

test('a run is not started when the agent is busy, silent or not connected', async () => {
  const cases = [
    // answer, connected, expected refusal
    ['0204', true, /already running a speed test/],
    ['0013', true, /already running a test \(/],
    [null, true, /^Not started: the agent did not answer\.$/],
    [null, false, /^Not started: the agent did not answer\.$/],
  ];
  for (const [answer, connected, refusal] of cases) {
    const h = harness({ connected, stateWaitMs: 50 });
    await h.start([speed], answer);
    if (answer === null)
      await new Promise((resolve) => setTimeout(resolve, 100));
    const [[text]] = h.named('notStarted');
    assert.match(text, refusal, String(answer));
    assert.equal(h.sent.filter((s) => s !== command('08')).length, 0, 'no specification sent');
    assert.equal(h.runner.running, false);
    assert.equal(h.intervals.size, 0);
  }
});

test('a started run ignores a second start', async () => {
  const h = harness();
  await h.start([speed]);
  await h.runner.start([speed], 'advanced');
  assert.equal(h.sent.length, 2);
});

test('failure paths end the test with the reason', async () => {
  const cases = [
    // name, messages after the specification, outcome detail
    ['error before the start', [agent('500', '01', 'the test server cannot be reached')], 'the test server cannot be reached'],
    ['error while testing', [STARTED, agent('400', '01', 'download failed'), agent('106', '01'),
      agent('120', '01', '&repid=-1')], 'download failed'],
    ['terminated', [STARTED, keepalive('0209')], 'Test terminated'],
    ['invalid', [STARTED, keepalive('0200')], 'Test invalid'],
    ['unknown test type', [agent('120', '01', '')], 'the agent does not know this test type'],
  ];
  for (const [name, messages, detail] of cases) {
    const h = harness();
    await h.start([speed]);
    h.feed(...messages);
    assert.deepEqual(h.finished(), [{ ok: false, state: 'Test failed', detail }], name);
    assert.equal(h.runner.job.tests[0].outcome, 'failed', name);
  }
});

test('an idle keep-alive before the start message does not end the test', async () => {
  const h = harness();
  await h.start([speed]);
  h.feed(keepalive('0200'), keepalive('0213'));
  assert.equal(h.runner.current().running, true);
  assert.deepEqual(h.named('keepalive').map(([t]) => t), ['agent: speed, idle', 'agent: speed, test thread started']);
});

test('a series asks again between tests, names each stage, and stops when the agent turns busy', async () => {
  const h = harness();
  const voip = { test: testOf('voip'), spec: 'testtype=voip' };
  const route = { test: testOf('route'), spec: 'testtype=route&bidirectional=no' };
  await h.start([speed, voip, route], '0010', 'simple');
  h.feed(STARTED, agent('106', '01'), agent('107', '01', '100&dir=d&bw=2000'), agent('120', '01', '&repid=1'));
  await flush();
  assert.equal(h.sent.at(-1), command('08'));
  h.feed(IDLE);
  await flush();
  assert.equal(h.sent.at(-1), command('12', voip.spec));
  assert.match(h.statuses().at(-1), /^VoIP \(2 of 3\): Sent/);
  h.feed(agent('500', '01', 'no SIP answer'));
  await flush();
  h.feed(keepalive('0304'));
  await flush();
  const [[refusal]] = h.named('refusal');
  assert.match(refusal, /already running a route test/);
  const [outcome] = h.finished();
  assert.equal(outcome.ok, false);
  assert.equal(outcome.state, 'Some tests did not complete');
  assert.equal(outcome.detail, refusal);
  assert.deepEqual(h.runner.job.tests.map((t) => t.outcome), ['complete', 'failed']);
  assert.equal(h.sent.filter((s) => s.substring(12, 14) === '12').length, 2);
});

test('a lost connection fails the running test and the rest of the series', async () => {
  const h = harness();
  await h.start([speed, speed], '0010', 'simple');
  h.feed(STARTED);
  h.disconnect();
  // The next state check finds no socket: the page tells and stops.
  await flush();
  assert.equal(h.runner.job.tests[0].detail, 'connection to the agent closed');
  assert.deepEqual(h.named('refusal').map(([t]) => t), ['the agent did not answer']);
  const [outcome] = h.finished();
  assert.equal(outcome.state, 'Some tests did not complete');
  assert.equal(outcome.detail, 'the agent did not answer');
});

test('a route both ways waits for both report ids; one way for one', async () => {
  for (const [spec, reports] of [['testtype=route', 2], ['testtype=route&bidirectional=yes', 2], ['testtype=route&bidirectional=no', 1]]) {
    const h = harness();
    await h.start([{ test: testOf('route'), spec }]);
    h.feed(STARTED, agent('104', '01', '050', 'bi=no&dir=1&address=127.0.0.1&pph=2&hopdata=1,127.0.0.1,0,1,1,1,0,,,,;'));
    const [[, route]] = h.named('live');
    assert.deepEqual([route.address, route.hops.length], ['127.0.0.1', 1]);
    h.feed(agent('106', '01'), agent('107', '01', 'dir=1&hopdata=1,127.0.0.1,0,1,1,1,0,,,,;'), agent('120', '01', '&repid=3'));
    assert.equal(h.runner.running, reports === 2, spec);
    if (reports === 2) {
      h.feed(agent('120', '01', '&repid=4'));
      assert.equal(h.runner.running, false, spec);
    }
    assert.equal(h.finished()[0].ok, true, spec);
  }
});

test('capacity directions, search streams and firewall progress read as the page shows them', async () => {
  const h = harness();
  await h.start([{ test: testOf('capacity'), spec: 'testtype=capacity' }]);
  h.feed(STARTED, agent('104', '01', 'tt=cp', 'd=up'),
    agent('104', '01', '010', 'cbw=1200&tc=1&tbw=1200000&abw=1100000&ls=0'));
  const run = h.runner.current();
  assert.equal(run.direction, 'u');
  assert.deepEqual(run.streams.u.map((v) => v.get('tc')), ['1']);
  assert.equal(h.named('live').length, 1);
  assert.deepEqual(h.statuses().slice(-2), ['Testing / upload', 'Testing / 1.20 Mbit/s']);

  const f = harness();
  await f.start([{ test: testOf('firewall'), spec: 'testtype=firewall&testports=1/2/tcp/1' }]);
  f.feed(agent('101', '00', 'ptbt=2'), agent('104', '01', '050', 'po=1&pb=0&info=tcp 1&tgt=127.0.0.1&tpp=2&mssids=7|8'));
  assert.deepEqual(f.statuses().slice(-2), ['Testing / 2 ports to test',
    'Testing / open 1, blocked 0, testing tcp 1 at 127.0.0.1 with 2 connections']);
  assert.equal(f.runner.current().rangeReports, '7|8');
});

test('result texts lose the "100" that most tests put in front', () => {
  const cases = [['100&dir=d&bw=5', '&dir=d&bw=5'], ['op=80:TCP', 'op=80:TCP'], ['bi=no&dir=1', 'bi=no&dir=1'], ['100', '']];
  for (const [payload, text] of cases) assert.equal(resultText(payload), text, payload);
});

test('form values: separators and ranges are refused with the fields to mark; firewall blocks split', () => {
  const values = { downtype: 'socket&testtype=voip', testtime: '3s', numsockets: '65', testports: '' };
  const entriesOf = (t) => [...t.keys.map(([key, value]) => [key, values[key] ?? value]), ['testto', 'h:1'], ['sid', 's']];
  const { specs, problems, invalid } = checkSpecs(['speed', 'voip', 'firewall'], entriesOf);
  assert.deepEqual(invalid, [{ type: 'speed', key: 'downtype' }, { type: 'speed', key: 'testtime' },
    { type: 'speed', key: 'numsockets' }]);
  assert.deepEqual(problems, ['Speed downtype: may not contain "&" or ","', 'Speed testtime: a whole number is needed',
    'Speed numsockets: between 0 and 64',
    'Firewall testports: name at least one port block']);
  assert.deepEqual(specs.map((s) => s.test.type), ['voip', 'firewall']);
  assert.match(specs[0].spec, /^testtype=voip&simulationseconds=5&.*&testto=h:1&sid=s$/);

  const firewall = { test: testOf('firewall'), spec: 'testtype=firewall&testports=1/1/tcp/1+2/2/udp/1&testid=-12' };
  assert.deepEqual(splitFirewall([speed, firewall]).map((s) => s.spec), [speed.spec,
    'testtype=firewall&testid=-12&testports=1/1/tcp/1', 'testtype=firewall&testid=-12&testports=2/2/udp/1']);
  const single = { test: testOf('firewall'), spec: 'testtype=firewall&testports=1/1/tcp/1' };
  assert.deepEqual(splitFirewall([single]), [single]);
});
