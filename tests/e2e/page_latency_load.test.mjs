// The page's reading of the latency probes the agent makes during each speed
// direction: the figures and grade, their units, the chart's geometry, and
// the history files with and without them. No browser needed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { command, parseMessage } from '../../web/tarn-protocol.mjs';
import { resultText } from '../../web/tarn-run.mjs';
import {
  formatLulMs, formatHeadline, speedHeadlines, runHeadlines, directionProbes, probeList, lulTableRows, lulCardText,
  worseGrade, historyCsv, historyJson, parseCsv, CSV_COLUMNS, LUL_MAX_PROBES,
} from '../../web/tarn-summary.mjs';
import { comparisonRows, historyEntry } from '../../web/tarn-history.mjs';
import { probeChartModel } from '../../web/tarn-chart.mjs';
import { keyMap } from '../../web/tarn-protocol.mjs';

// The probe part of a direction's result text, as the agent appends it.
function probeText({ idle = '62', med = '47215', p90 = '51900', p99 = '58004', inc = '47153', grade = 'B', rpm = '1270',
  num = '5', fail = '0', idlenum = '10', idlefail = '0', tcp = '46100', t = '100,200,300,400,500',
  rtt = '40100,47215,51900,58004,45000' } = {}) {
  return `&lulidle=${idle}&lulmed=${med}&lulp90=${p90}&lulp99=${p99}&lulinc=${inc}&lulgrade=${grade}&lulrpm=${rpm}` +
    `&lulnum=${num}&lulfail=${fail}&lulidlenum=${idlenum}&lulidlefail=${idlefail}&lultcp=${tcp}&lult=${t}&lulrtt=${rtt}`;
}

// A 107 message as the agent sends it: "100" + the result text.
const agentResult = (text) => '%%' + command('01', '100' + text, '', '107').substring(2);

const DOWN = '&dir=d&bw=19500&qos=97.0&ravg=1' + probeText() + '&init=01';
const UP = '&dir=u&bw=18000&qos=98.0&ravg=1' + probeText({ idle: '70', med: '3210', p90: '4100', p99: '9990', inc: '3140',
  grade: 'A+', rpm: '18691', num: '4', fail: '1', t: '100,200,300,400', rtt: '3000,3210,-1,3400', tcp: 'error' });

test('latency under load reads one decimal below 10 ms and whole ms from there on, an increase with its sign', () => {
  const cases = [
    [0.06, {}, '0.1 ms'],
    [0.04, {}, '0.0 ms'],
    [3.21, {}, '3.2 ms'],
    [9.94, {}, '9.9 ms'],
    [9.96, {}, '10 ms'],   // 10.0 would be a decimal at 10 ms
    [10.4, {}, '10 ms'],
    [47.215, {}, '47 ms'],
    [215.5, {}, '216 ms'],
    [3000, {}, '3000 ms'],
    [47.153, { signed: true }, '+47 ms'],
    [3.14, { signed: true }, '+3.1 ms'],
    [-0.3, { signed: true }, '\u22120.3 ms'],
    [-12.6, { signed: true }, '\u221213 ms'],
    [-0.04, { signed: true }, '0.0 ms'],
    [0, { signed: true }, '0.0 ms'],
    ['', {}, ''],
    [null, {}, ''],
    ['error', {}, ''],
    [undefined, { signed: true }, ''],
  ];
  for (const [value, options, expected] of cases)
    assert.equal(formatLulMs(value, options), expected, `${value} ${JSON.stringify(options)}`);
  // No negative increase reads like the "-1" that stands for "none".
  assert.doesNotMatch(formatLulMs(-1, { signed: true }), /-1/);
});

test('the grade is the worse direction\'s, the figures keep µs, and "A+" stays literal through the message', () => {
  const texts = [agentResult(DOWN), agentResult(UP)].map((m) => resultText(parseMessage(m).field1));
  assert.equal(keyMap(texts[1]).get('lulgrade'), 'A+');
  const { figures, notes } = speedHeadlines(texts, '', 'testtype=speed&lulprobe=100');
  assert.equal(figures.lul_grade, 'B');
  assert.deepEqual([figures.lul_down_idle_ms, figures.lul_down_loaded_ms, figures.lul_down_p90_ms, figures.lul_down_p99_ms,
    figures.lul_down_increase_ms, figures.lul_down_grade, figures.lul_down_rpm, figures.lul_down_tcp_ms],
  [0.062, 47.215, 51.9, 58.004, 47.153, 'B', 1270, 46.1]);
  assert.deepEqual([figures.lul_up_loaded_ms, figures.lul_up_grade, figures.lul_up_probes, figures.lul_up_failed],
    [3.21, 'A+', 4, 1]);
  assert.equal(figures.lul_up_tcp_ms, undefined, 'an "error" is no figure');
  assert.equal(figures.download_mbps, 19.5);
  assert.equal(notes.lul_grade, 'upload: 1 of 4 probes failed');
  assert.equal(lulCardText(figures), 'download 47 ms (+47 ms), upload 3.2 ms (+3.1 ms)');
  assert.equal(formatHeadline('lul_grade', figures.lul_grade), 'B');
  assert.equal(formatHeadline('lul_down_increase_ms', figures.lul_down_increase_ms), '+47 ms');

  const cases = [
    // grades of the directions, worse one
    [['A+', 'A'], 'A'],
    [['F', 'A+'], 'F'],
    [['C', 'error'], 'C'],
    [['error', 'error'], null],
    [['Z', '<b>'], null],
  ];
  for (const [grades, worse] of cases) assert.equal(worseGrade(grades), worse, grades.join(' '));
});

test('a direction without an idle baseline has no grade and says why; a run without probes has no such figures', () => {
  const noIdle = '&dir=d&bw=1000' + probeText({ idle: 'error', inc: 'error', grade: 'error', idlefail: '10' });
  const { figures, notes } = speedHeadlines([noIdle], '', '');
  assert.equal(figures.lul_grade, null);
  assert.equal(formatHeadline('lul_grade', null), 'no grade');
  assert.equal(figures.lul_down_idle_ms, undefined);
  assert.equal(figures.lul_down_loaded_ms, 47.215);
  assert.equal(notes.lul_grade, 'download: no idle baseline (10 of 10 idle probes failed), so no grade');
  assert.equal(lulCardText(figures), 'download 47 ms');

  // Timeouts are among the failures; the list tells them apart where it holds every probe.
  const timeouts = (num, t, rtt) => speedHeadlines(['&dir=u&bw=1' + probeText({ num, fail: '2', t, rtt })], '', '').notes.lul_grade;
  assert.equal(timeouts('3', '0,100,200', '9000,-1,3000000'), 'upload: 2 of 3 probes failed (1 timed out)');
  assert.equal(timeouts('5', '0,100,200', '9000,-1,3000000'), 'upload: 2 of 5 probes failed');
  assert.equal(timeouts('3', '0,100,200', '9000,-1,-1'), 'upload: 2 of 3 probes failed');

  // lulprobe=0, or an agent without probes: today's figures only.
  const plain = speedHeadlines(['&dir=d&bw=1000&ravg=2&init=01', '&dir=u&bw=900&ravg=2'], '', '');
  assert.deepEqual(plain.figures, { download_mbps: 1, upload_mbps: 0.9, latency_ms: 2 });
  assert.equal(lulTableRows([{ values: keyMap('&dir=d&bw=1') }]).length, 0);
  // A later speed test without probes leaves the earlier grade standing.
  const run = runHeadlines([{ type: 'speed', results: [DOWN], spec: '' }, { type: 'speed', results: ['&dir=d&bw=5'], spec: '' }]);
  assert.equal(run.figures.lul_grade, 'B');
});

test('the probe list pairs times with round trips, marks failures and timeouts, and takes no more than the agent sends', () => {
  const list = (t, rtt) => probeList(keyMap(`&lult=${t}&lulrtt=${rtt}`));
  assert.deepEqual(list('100,200,300', '5100,-1,3000000'), [
    { t: 100, us: 5100, timedOut: false },
    { t: 200, us: null, timedOut: false },
    { t: 300, us: 3000000, timedOut: true },
  ]);
  // Unequal lists pair up as far as they go; what is no number is left out.
  assert.deepEqual(list('1,2,x,4', '10,20,30').map((p) => p.t), [1, 2]);
  assert.deepEqual(list('', ''), []);
  assert.deepEqual(probeList(keyMap('&lulnum=0')), []);
  const many = Array.from({ length: 5000 }, (_, i) => i);
  assert.equal(list(many.join(','), many.join(',')).length, LUL_MAX_PROBES);
});

test('the Details table gives every figure per direction in ms, with failures counted', () => {
  const directions = [DOWN, UP].map((text) => ({ values: keyMap(text) }));
  const rows = Object.fromEntries(lulTableRows(directions).map(([label, ...cells]) => [label, cells]));
  assert.deepEqual(rows['Idle latency (median)'], ['0.1 ms', '0.1 ms']);
  assert.deepEqual(rows['Latency under load (median)'], ['47 ms', '3.2 ms']);
  assert.deepEqual(rows['99th percentile under load'], ['58 ms', '10 ms']);
  assert.deepEqual(rows['Increase under load'], ['+47 ms', '+3.1 ms']);
  assert.deepEqual(rows.Grade, ['B', 'A+']);
  assert.deepEqual(rows['Responsiveness (RPM)'], ['1270', '18691']);
  assert.deepEqual(rows['Probes under load'], ['5, none failed', '4, 1 failed']);
  assert.deepEqual(rows['TCP round trip of the load (TCP_INFO median)'], ['46 ms', 'not available']);
  // A direction that ran without probes has an empty column.
  const mixed = lulTableRows([{ values: keyMap('&dir=d&bw=1') }, { values: keyMap(UP) }]);
  assert.deepEqual(mixed.find((r) => r[0] === 'Grade'), ['Grade', '', 'A+']);
});

test('the chart scales to the answered probes; failures and timeouts above it sit on the top edge', () => {
  const probes = [
    { t: 0, us: 2000, timedOut: false },
    { t: 4000, us: 40000, timedOut: false },
    { t: 6000, us: null, timedOut: false },
    { t: 8000, us: 3000000, timedOut: true },
  ];
  const m = probeChartModel(probes, 1000, { width: 640, height: 200 });
  assert.equal(m.yTop, 40);  // the highest answered probe, not the 3000 ms timeout
  assert.equal(m.points.length, 2);
  assert.deepEqual([m.failures.length, m.timeouts.length], [1, 1]);
  const { left, top, w, h } = m.plot;
  assert.equal(m.points[0].x, left);
  assert.equal(m.timeouts[0].x, left + w);
  assert.equal(m.timeouts[0].y, top);
  assert.equal(m.failures[0].y, top);
  assert.equal(m.points[1].y, top);
  assert.equal(m.idle.y, top + h - (1 / 40) * h);
  assert.equal(m.idle.label, 'idle 1.0 ms');
  assert.deepEqual(m.xTicks.map((t) => t.label), ['0 s', '2 s', '4 s', '6 s', '8 s']);
  assert.deepEqual(m.yTicks.map((t) => t.label), ['0.0 ms', '10 ms', '20 ms', '30 ms', '40 ms']);
  // Steps of 1, 2 or 5: labels that read plainly at every scale.
  const ticks = (ms) => probeChartModel([{ t: 0, us: ms * 1000, timedOut: false }], null).yTicks.map((t) => t.label);
  assert.deepEqual(ticks(4.8), ['0.0 ms', '2.0 ms', '4.0 ms', '6.0 ms']);
  assert.deepEqual(ticks(0.3), ['0.0 ms', '0.1 ms', '0.2 ms', '0.3 ms']);
  assert.deepEqual(ticks(215), ['0.0 ms', '100 ms', '200 ms', '300 ms']);
  // Nothing answered and no baseline: still a scale, and no reference line.
  const empty = probeChartModel([{ t: 100, us: null, timedOut: false }], null);
  assert.ok(empty.yTop > 0);
  assert.equal(empty.idle, null);
  assert.equal(empty.failures.length, 1);
});

test('history files: new columns after the first ones, old entries still load, "A+" and a missing grade survive', () => {
  const firstLayout = ['time', 'server', 'tests', 'outcome', 'download_mbps', 'upload_mbps', 'latency_ms', 'jitter_ms',
    'loss_pct', 'mos', 'hops', 'capacity_down_mbps', 'capacity_up_mbps', 'firewall_open', 'firewall_blocked',
    'firewall_refused', 'dhcp_offered', 'notes'];
  assert.deepEqual(CSV_COLUMNS.slice(0, firstLayout.length), firstLayout);
  const added = CSV_COLUMNS.slice(firstLayout.length);
  assert.equal(added[0], 'lul_grade');
  for (const key of ['lul_down_idle_ms', 'lul_down_loaded_ms', 'lul_down_p90_ms', 'lul_down_p99_ms', 'lul_down_increase_ms',
    'lul_down_grade', 'lul_down_rpm', 'lul_down_probes', 'lul_down_failed', 'lul_up_loaded_ms', 'lul_up_grade'])
    assert.ok(added.includes(key), key);

  const { figures, notes } = speedHeadlines([DOWN, UP], '', '');
  const started = new Date('2026-12-13T22:00:00Z');
  const speed = { type: 'speed', outcome: 'complete', running: false, results: [DOWN, UP], spec: '', audit: '', reportIds: [] };
  const fresh = historyEntry({ started, server: '127.0.0.1:8080', plan: [1], tests: [speed], figures, notes });
  assert.equal(fresh.tests[0].figures.lul_up_grade, 'A+');
  // An entry kept before the probes existed, and one whose baseline failed.
  const old = { id: 'run-old', time: '2026-12-01T10:00:00.000Z', server: 'h:1', outcome: 'complete',
    figures: { download_mbps: 12, latency_ms: 3 }, notes: {}, tests: [{ type: 'speed' }] };
  const ungraded = { ...old, id: 'run-x', figures: { lul_grade: null, lul_down_loaded_ms: 9.5 } };
  const rows = parseCsv(historyCsv([old, fresh, ungraded]));
  assert.deepEqual(rows[0], CSV_COLUMNS);
  const byColumn = rows.slice(1).map((row) => Object.fromEntries(CSV_COLUMNS.map((c, i) => [c, row[i]])));
  assert.equal(byColumn[0].download_mbps, '12');
  for (const key of added) assert.equal(byColumn[0][key], '', key);
  assert.equal(byColumn[1].lul_grade, 'B');
  assert.equal(byColumn[1].lul_up_grade, 'A+');
  assert.equal(byColumn[1].lul_down_loaded_ms, '47.215');
  assert.equal(byColumn[1].lul_up_failed, '1');
  assert.match(byColumn[1].notes, /(^|; )lul_grade: upload: 1 of 4 probes failed$/);
  assert.equal(byColumn[2].lul_grade, '');
  // An old reader that knows the first layout finds its columns in place.
  for (const [i, column] of firstLayout.entries()) assert.equal(rows[0][i], column);
  assert.deepEqual(JSON.parse(historyJson([fresh])), [fresh]);

  const compared = Object.fromEntries(comparisonRows([fresh, old], () => 't').map(([label, ...cells]) => [label, cells]));
  assert.deepEqual(compared['Latency under load'], ['\u2013', 'B (upload: 1 of 4 probes failed)']);
  assert.deepEqual(compared['Download latency under load'], ['\u2013', '47 ms']);
  assert.deepEqual(compared['Upload grade'], ['\u2013', 'A+']);
  assert.deepEqual(compared.Latency, ['3 ms', '1 ms (TCP connect time to the test server)']);
});
