// The page's reading of finished tests into headline figures, its checks on
// form values and agent state, and the history files, on result texts and
// logs in the form the agent sends them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  formatRate, formatMs, formatHeadline, transferLimitNote, rateSpanNote, speedHeadlines, voipHeadlines, routeHeadlines,
  capacityHeadlines, firewallPorts, runHeadlines, checkNumber, checkEntries, agentBusy, historyCsv, historyJson,
  parseCsv, CSV_COLUMNS,
} from '../../web/tarn-summary.mjs';

test('rates and times read with units and sensible precision, never a sentinel', () => {
  const cases = [
    [formatRate, 10077979, '10.1 Gbit/s'],
    [formatRate, 1012474, '1.01 Gbit/s'],
    [formatRate, 999999, '1.00 Gbit/s'],
    [formatRate, 999499, '999 Mbit/s'],
    [formatRate, 16000, '16.0 Mbit/s'],
    [formatRate, 1500, '1.50 Mbit/s'],
    [formatRate, 950, '950 kbit/s'],
    [formatRate, 0, '0 kbit/s'],
    [formatRate, -1, ''],
    [formatRate, 'error', ''],
    [formatRate, null, ''],
    [formatMs, 12, '12 ms'],
    [formatMs, 6.25, '6.3 ms'],
    [formatMs, 0.42, '0.42 ms'],
    [formatMs, 116.8, '117 ms'],
    [formatMs, '', ''],
  ];
  for (const [format, value, expected] of cases) assert.equal(format(value), expected, `${format.name}(${value})`);
  assert.equal(formatHeadline('download_mbps', 2.5), '2.50 Mbit/s');
  assert.equal(formatHeadline('mos', 4.1), '4.1 of 5');
  assert.equal(formatHeadline('loss_pct', 0), '0.0 %');
  assert.equal(formatHeadline('dhcp_offered', 0), 'none');
  assert.equal(formatHeadline('hops', undefined), '');
});

// Both directions' logs as the speed test sends them, cut down to the lines
// that matter: the download stopped at the server's limit, the upload ran out
// its time (a closing server also logs the limit line then).
const SPEED_AUDIT = `Speed Test Audit
Duration: 4000ms

Starting Download Speed Test (Socket).
Server data limit reached - terminating test
Total data = 102039545 bytes in 81 ms

Starting Upload Speed Test (Socket) Length 4000ms.
Server data limit reached - terminating test
Total data = 402006784 bytes in 3990 ms
`;

test('a direction cut short by the server\'s transfer limit says so; one that ran its time does not', () => {
  assert.equal(transferLimitNote(SPEED_AUDIT, 'd', 4000),
    'ended at the server\'s transfer limit after 0.08 s of the 4 s asked');
  assert.equal(transferLimitNote(SPEED_AUDIT, 'u', 4000), '');
  assert.equal(transferLimitNote('Starting Download Speed Test (Socket).\nTotal data = 5 bytes in 9 ms\n', 'd', 4000), '');
  assert.equal(transferLimitNote('', 'd', 4000), '');
  // With a pre-test and several sessions: every session writes a start line, and
  // the pre-test's own transfer (here stopped by the limit) does not count.
  const sessions = `Starting Download Speed Test (Socket).
Server data limit reached - terminating test

Pre-test estimates 2 sockets required
Starting Download Speed Test (Socket).
Starting Download Speed Test (Socket).
Server data limit reached - terminating test
Total data = 102039545 bytes in 1500 ms

Starting Upload Speed Test (Socket) Length 4000ms.
Starting Upload Speed Test (Socket) Length 4000ms.
Total data = 402006784 bytes in 3990 ms

Starting Download Speed Test (Socket).
Pre-test estimates 1 socket required
Starting Download Speed Test (Socket).
Total data = 5 bytes in 3990 ms
`;
  assert.equal(transferLimitNote(sessions, 'd', 4000), 'ended at the server\'s transfer limit after 1.50 s of the 4 s asked');
  assert.equal(transferLimitNote(sessions.replace(/Server data limit reached - terminating test\nTotal/, 'Total'), 'd', 4000), '');
  assert.equal(transferLimitNote(sessions, 'u', 4000), '');

  const results = ['&dir=d&bw=10077979&qos=52.5&ravg=1&init=01', '&dir=u&bw=-1&qos=-1&ravg=2'];
  const { figures, notes } = speedHeadlines(results, SPEED_AUDIT, 'testtype=speed&testtime=4000');
  // The upload had no figure: no headline, rather than -1.
  assert.deepEqual(figures, { download_mbps: 10077.979, latency_ms: 1 });
  assert.match(notes.download_mbps, /transfer limit/);
  // A second direction that failed sends the first one's text again.
  assert.deepEqual(speedHeadlines(['&dir=d&bw=800&init=01', '&dir=d&bw=800'], '', '').figures,
    { download_mbps: 0.8 });
});

test('a rate taken over a data span far shorter than the totals\' says so beside it', () => {
  // 102 MB in 81 ms by the agent's clock, but data times over 4 ms: 204 Gbit/s read.
  const note = 'the rate is taken over the 4 ms its data times span; the totals give 10.1 Gbit/s over 81 ms';
  assert.equal(rateSpanNote(SPEED_AUDIT, 'd', 4), note);
  for (const span of [81, 70, null, 0])
    assert.equal(rateSpanNote(SPEED_AUDIT, 'd', span), '', String(span));
  assert.equal(rateSpanNote('', 'd', 4), '');
  const { notes } = speedHeadlines(['&dir=d&bw=204079090&bwspan=4&init=01', '&dir=u&bw=800000&bwspan=3990'],
    SPEED_AUDIT, 'testtype=speed&testtime=4000');
  assert.equal(notes.download_mbps, 'ended at the server\'s transfer limit after 0.08 s of the 4 s asked; ' + note);
  assert.equal(notes.upload_mbps, undefined);
});

test('VoIP headlines take the worse direction; missing groups are left out', () => {
  const text = '&rttmin=1&rttav=3&rttmax=9&upavgjit=6.00&dwavgjit=18.20&uploss=0.0&dwloss=2.5&mos=4.1&dmos=3.7';
  assert.deepEqual(voipHeadlines(text).figures, { latency_ms: 3, jitter_ms: 18.2, loss_pct: 2.5, mos: 3.7 });
  assert.deepEqual(voipHeadlines('&rttmin=1&rttav=3&rttmax=9&mos=4.0').figures, { latency_ms: 3, mos: 4 });
  assert.deepEqual(voipHeadlines('').figures, {});
});

test('route hops count the last trace and say when it did not reach its address', () => {
  const reached = 'bi=no&dir=from&address=127.0.0.1&pph=3&hopdata=0,127.0.0.1,1,0,1,0,0,localhost,-,-,-1;';
  assert.deepEqual(routeHeadlines([reached]), { figures: { hops: 1 }, notes: {} });
  const short = 'bi=no&dir=from&address=198.18.1.2&pph=3&hopdata=0,198.18.0.2,0,1,1,1,0,-,-,-,0;1,---,1,0,0,0,100,-,-,-,0;';
  assert.deepEqual(routeHeadlines([short]).notes, { hops: 'the trace did not reach 198.18.1.2' });
  assert.deepEqual(routeHeadlines([]).figures, {});
});

test('a capacity rate at the configured upper limit is marked as such', () => {
  const texts = ['&dir=down&bw=15990&qos=99&init=01', '&dir=up&bw=9000&qos=99'];
  const { figures, notes } = capacityHeadlines(texts, 'testtype=capacity&udpmaxbandwidth=2000&udpmaxubandwidth=2000');
  assert.deepEqual(figures, { capacity_down_mbps: 15.99, capacity_up_mbps: 9 });
  assert.equal(notes.capacity_down_mbps, 'reached the configured upper limit of 16.0 Mbit/s; the path may carry more');
  assert.equal(notes.capacity_up_mbps, undefined);
  // Without the key the agent's default limit of 6000 kbyte/s holds.
  assert.ok(capacityHeadlines(['&dir=down&bw=48000'], 'testtype=capacity').notes.capacity_down_mbps);
  assert.deepEqual(capacityHeadlines(['&dir=down&bw=-1&qos=-1&pps=-1'], '').figures, {});
});

// The firewall log the agent sends covers the last port block: one port the
// server opened and probed, one it refused to open.
const FIREWALL_AUDIT = `Sending open firewall tcp port 41001 to 127.0.0.1
Result Code = 200
Open firewall test port: status=ok
FirewallTest: to TCP port 41001 on 127.0.0.1
Sending open firewall tcp port 50000 to 127.0.0.1
Result Code = 200
Open firewall test port: error=port not allowed
Blocked ports: 50000,
`;

test('a firewall port the server refused to open reads as refused, where the log tells', () => {
  const cases = [
    // result, expected states, uncovered
    ['op=41001:TCP&bp=50000:TCP&popen=1&pblock=1', ['41001:TCP open', '50000:TCP refused'], false],
    // 50001 UDP was in an earlier block: blocked, and the page cannot tell more.
    ['op=41001:TCP&bp=50000:TCP;50001:UDP&popen=1&pblock=2', ['41001:TCP open', '50000:TCP refused', '50001:UDP blocked'], true],
    // The same port number over UDP is another port.
    ['op=&bp=50000:UDP&popen=0&pblock=1', ['50000:UDP blocked'], true],
  ];
  for (const [result, expected, uncovered] of cases) {
    const got = firewallPorts(result, FIREWALL_AUDIT);
    assert.deepEqual(got.ports.map((p) => `${p.port}:${p.protocol} ${p.state}`), expected, result);
    assert.equal(got.uncovered, uncovered, result);
  }
  assert.deepEqual(firewallPorts('op=&bp=80:TCP', '').ports.map((p) => p.state), ['blocked']);
});

test('a run\'s figures: VoIP latency wins over the TCP connect time, firewall counts add up', () => {
  const speed = { type: 'speed', spec: 'testtime=4000', audit: '', results: ['&dir=d&bw=2000&ravg=5', '&dir=u&bw=1000&ravg=6'] };
  const voip = { type: 'voip', results: ['&rttav=9&upavgjit=1.00&dwavgjit=2.00&uploss=0.0&dwloss=0.0&mos=4.3&dmos=4.2'] };
  const fw1 = { type: 'firewall', audit: FIREWALL_AUDIT, results: ['op=41001:TCP&bp=50000:TCP'] };
  const fw2 = { type: 'firewall', audit: '', results: ['op=41002:UDP&bp='] };
  for (const order of [[speed, voip], [voip, speed]]) {
    const { figures, notes } = runHeadlines(order);
    assert.equal(figures.latency_ms, 9);
    assert.equal(notes.latency_ms, 'round trip of the VoIP probes');
  }
  const { figures, notes } = runHeadlines([speed, fw1, fw2]);
  assert.deepEqual([figures.firewall_open, figures.firewall_blocked, figures.firewall_refused], [2, 0, 1]);
  assert.equal(notes.firewall_refused, 'the server refused to open them');
  assert.equal(figures.latency_ms, 5);
});

test('number fields refuse what is not a whole number in range before anything is sent', () => {
  const cases = [
    ['abc', [1, 600], 'a whole number is needed'],
    ['10s', [1, 600], 'a whole number is needed'],
    ['1.5', [1, 600], 'a whole number is needed'],
    ['0', [1, 600], 'between 1 and 600'],
    ['601', [1, 600], 'between 1 and 600'],
    [' 10 ', [1, 600], ''],
    ['-1', [-1, 10], ''],
    ['', [1, 600], ''],  // empty: the agent's default
  ];
  for (const [value, range, expected] of cases) assert.equal(checkNumber(value, range), expected, JSON.stringify(value));
  assert.deepEqual(checkEntries({ simulationseconds: [1, 600] }, [['simulationseconds', 'abc'], ['siptests', 'RIB']]),
    [{ key: 'simulationseconds', message: 'a whole number is needed' }]);
});

test('the keep-alive tells a running test from an idle agent', () => {
  const cases = [
    ['0000', false, ''],
    ['0013', true, ''],      // thread started, type not yet set
    ['0204', true, 'speed'],
    ['0106', true, 'voip'],
    ['0004', true, ''],      // another page reset the type while the test runs
    ['0207', false, 'speed'],
    ['0308', false, 'route'],
    ['0010', false, ''],
  ];
  for (const [payload, busy, name] of cases) assert.deepEqual(agentBusy(payload), { busy, test: name }, payload);
});

test('history files: the CSV holds the JSON\'s figures, and cells with commas and quotes survive', () => {
  const entries = [
    { id: 'run-1', time: '2026-12-13T10:00:00.000Z', server: '127.0.0.1:8080', outcome: 'complete',
      figures: { download_mbps: 941.2, upload_mbps: 87.25, latency_ms: 12, mos: 4.3, hops: 7 },
      notes: { download_mbps: 'ended at the server\'s transfer limit: 102 MB, "early"' },
      tests: [{ type: 'speed' }, { type: 'voip' }] },
    { id: 'run-2', time: '2026-12-13T11:00:00.000Z', server: 'a,b', outcome: 'partial', figures: { firewall_refused: 1 },
      notes: {}, tests: [{ type: 'firewall' }] },
  ];
  const rows = parseCsv(historyCsv(entries));
  assert.deepEqual(rows[0], CSV_COLUMNS);
  assert.equal(rows.length, 3);
  for (const [i, entry] of entries.entries()) {
    const row = Object.fromEntries(CSV_COLUMNS.map((c, j) => [c, rows[i + 1][j]]));
    assert.equal(row.time, entry.time);
    assert.equal(row.server, entry.server);
    for (const column of CSV_COLUMNS.filter((c) => c.endsWith('_mbps') || c.endsWith('_ms') || c === 'mos' || c === 'hops'))
      assert.equal(row[column], column in entry.figures ? String(entry.figures[column]) : '', column);
  }
  assert.match(rows[1][CSV_COLUMNS.indexOf('notes')], /"early"$/);
  assert.equal(rows[1][CSV_COLUMNS.indexOf('tests')], 'speed voip');
  assert.deepEqual(JSON.parse(historyJson(entries)), entries);
});
