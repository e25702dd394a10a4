// The test page in a real browser, served by the real test server, driving the
// real agent on loopback: it runs the TCP and UDP tests and shows their results.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { PageLab, runTest, keepScreenshot, figures, tableRows, freePorts, sleep, tarnBin } from './page_fixture.mjs';

let lab;
let page;
let firewallPorts;

before(async () => {
  // The firewall test: the server opens ports of its range on request.
  firewallPorts = (await freePorts(4)).sort((a, b) => a - b);
  lab = await new PageLab({ serverArgs: ['--firewall-ports', `${firewallPorts[0]}-${firewallPorts[2]}`] }).start();
  page = await lab.openPage();
});

after(async () => {
  if (lab) await lab.stop();
});

async function reportFor(repid) {
  const reports = await lab.reports();
  return reports.find((r) => String(r.mssid) === String(repid));
}

async function reportIds() {
  const text = await page.locator('#test-boxes .report-ids').textContent();
  return [...text.matchAll(/report id (-?\d+)/g)].map((m) => Number(m[1]));
}

async function auditText() {
  await page.click('#test-boxes .audit-toggle');
  const text = await page.locator('#test-boxes .audit').textContent();
  assert.equal(await page.locator('#test-boxes .audit').isVisible(), true);
  return text;
}

test('the page shows the agent version and the confirmed test server', async () => {
  assert.equal(await page.locator('#version').textContent(), '5.60');
  await page.locator('#version-check.ok').waitFor({ timeout: 10000 });
  assert.equal(await page.locator('#server').textContent(), `127.0.0.1:${lab.httpPort}`);
  assert.equal(await page.locator('#key-testto').inputValue(), `127.0.0.1:${lab.httpPort}`);
});

test('an agent version outside the accepted range is reported', async () => {
  const other = await lab.context.newPage();
  await other.goto(lab.pageUrl('&vmin=561&vmax=600'));
  const check = other.locator('#version-check.fail');
  await check.waitFor({ timeout: 20000 });
  assert.match(await check.textContent(), /update.*cv=560&min=561&max=600/);
  await other.close();
});

test('speed: both directions, a live chart, figures per direction and the stored report', async () => {
  const state = await runTest(page, 'speed', { testtime: 3000, rttnumtests1: 1, rttnumtests2: 1, rttnumtests: 1, testid: 41 });
  assert.equal(state, 'Test complete', await page.locator('#run-detail').textContent());
  await keepScreenshot(page, 'speed');

  const table = await figures(page.locator('#test-boxes .results table.figures'));
  assert.deepEqual(table.columns, ['download', 'upload']);
  for (const bw of table['Throughput (kbit/s)']) assert.ok(Number(bw) > 0, bw);
  assert.deepEqual(table.Transport, ['socket', 'socket']);
  // The readable row holds the same figure, scaled.
  for (const [i, readable] of table.Throughput.entries()) {
    const [, number, unit] = readable.match(/^([\d.]+) (Gbit|Mbit|kbit)\/s$/);
    const kbps = Number(table['Throughput (kbit/s)'][i]);
    const scale = { Gbit: 1e6, Mbit: 1e3, kbit: 1 }[unit];
    assert.ok(Math.abs(Number(number) * scale - kbps) <= 0.01 * kbps, `${readable} vs ${kbps} kbit/s`);
  }

  // The chart drew samples of both directions.
  assert.ok(Number(await page.locator('#chart').getAttribute('data-samples')) > 0);
  const legend = page.locator('#chart-legend');
  assert.ok(Number(await legend.getAttribute('data-d')) > 0 && Number(await legend.getAttribute('data-u')) > 0);

  const [repid] = await reportIds();
  assert.ok(repid > 0, String(repid));
  const report = await reportFor(repid);
  assert.ok(report, `report ${repid} stored`);
  assert.match(report.body, new RegExp(`dspeed=${table['Throughput (kbit/s)'][0]}000(&|$)`));
  assert.match(await auditText(), /Speed Test Audit/);
  assert.deepEqual(lab.pageErrors, []);
});

test('efficiency: one download column, and agent texts shown as text only', async () => {
  // The upload type only goes into the audit header, which the page shows.
  const marker = '<img src=x id=injected onerror=window.injected=1>';
  const state = await runTest(page, 'efficiency', { testtime: 2500, rttnumtests1: 1, rttnumtests2: 1, numsockets: 1,
    uptype: marker });
  assert.equal(state, 'Test complete', await page.locator('#run-detail').textContent());
  const table = await figures(page.locator('#test-boxes .results table.figures'));
  assert.deepEqual(table.columns, ['download']);
  assert.ok(Number(table['Throughput (kbit/s)'][0]) > 0);
  assert.match(table['Evenness, QoS (%)'][0], /^\d+\.\d{6}$/);
  assert.match(await page.locator('#test-boxes .report-ids').textContent(), /report id [1-9]\d*, HTTP used [01]/);
  assert.ok((await auditText()).includes('Up Test Type: ' + marker));
  assert.equal(await page.locator('#injected').count(), 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);
  await keepScreenshot(page, 'efficiency');
});

test('capacity: the streams of each direction and the rates found', async () => {
  // Small rates that a loaded machine carries without loss; the start rate is
  // the limit, so each direction needs one search stream.
  const state = await runTest(page, 'capacity', { udppacketsize: 500, udpinitialbandwidth: 150, udpinitialubandwidth: 150,
    udpmaxbandwidth: 150, udpmaxubandwidth: 150, confirmations: 1, losswait: 200, testid: 43 }, 150000);
  assert.equal(state, 'Test complete', await page.locator('#run-detail').textContent());
  await keepScreenshot(page, 'capacity');

  const table = await figures(page.locator('#test-boxes .results table.figures'));
  assert.deepEqual(table.columns, ['download', 'upload']);
  for (const bw of table['Highest rate without loss (kbit/s)']) assert.ok(Number(bw) > 0, bw);
  assert.deepEqual(table['Packet size (bytes)'], ['500', '500']);
  // The start rate is the limit: the rates found say more about the limit than the path.
  assert.deepEqual(table['Configured upper limit (kbit/s)'], ['1200', '1200']);
  const notes = await page.locator('.test-box[data-type=capacity] ul.notes li').allTextContents();
  assert.deepEqual(notes.sort(), [
    'UDP capacity down: reached the configured upper limit of 1.20 Mbit/s; the path may carry more',
    'UDP capacity up: reached the configured upper limit of 1.20 Mbit/s; the path may carry more',
  ]);
  const history = (await tableRows(page.locator('#history'))).slice(1);
  assert.match(history[0][11], /^UDP capacity down [\d.]+ Mbit\/s, UDP capacity up [\d.]+ Mbit\/s$/);
  const streams = page.locator('#test-boxes .results table.streams');
  assert.equal(await streams.count(), 2);
  for (let i = 0; i < 2; i++) {
    const rows = await tableRows(streams.nth(i));
    assert.ok(rows.length >= 2, JSON.stringify(rows));
    // Stream rates read in the units of the summary, not in bit/s.
    assert.match(rows[1][2], /^[\d.]+ (Mbit|kbit)\/s$/, JSON.stringify(rows));
  }
  assert.ok(Number(await page.locator('#chart').getAttribute('data-samples')) > 0);
  const [repid] = await reportIds();
  assert.ok(repid > 0 && await reportFor(repid), String(repid));
  assert.match(await auditText(), /Capacity Test Related Information/);
});

test('firewall: open and blocked ports per protocol, and a report per range', async () => {
  const [a, b, , outside] = firewallPorts;
  const state = await runTest(page, 'firewall', {
    testports: `${a}/${a}/tcp/2+${b}/${b}/tcp/1+${outside}/${outside}/tcp/1+${a}/${a}/udp/1`, testid: 44 });
  assert.equal(state, 'Test complete', await page.locator('#run-detail').textContent());
  await keepScreenshot(page, 'firewall');
  // The refused port is in an earlier block than the last, whose log alone
  // reaches the page: it reads as blocked, and the page says why it may not be.
  const rows = (await tableRows(page.locator('#test-boxes .results table.ports'))).slice(1).map((r) => r.join(' ')).sort();
  assert.deepEqual(rows, [`${a} TCP open`, `${a} UDP open`, `${b} TCP open`, `${outside} TCP blocked`].sort());
  assert.match(await page.locator('#test-boxes .results').textContent(), /covers the last port block only/);
  const counts = await figures(page.locator('#test-boxes .results table.figures'));
  assert.deepEqual([counts['Open ports'], counts['Blocked ports']], [['3'], ['1']]);
  const ids = await page.locator('#test-boxes .report-ids').textContent();
  const ranges = ids.match(/reports per port range ([\d, ]+)/);
  assert.ok(ranges, ids);
  const rangeIds = ranges[1].split(', ').map(Number);
  assert.equal(rangeIds.length, 4);
  const [repid] = await reportIds();
  assert.equal(repid, rangeIds[3]);
  for (const id of rangeIds) assert.ok(await reportFor(id), `report ${id} stored`);
  assert.match(await auditText(), /Posting firewall Test results/);
});

test('voip: figures per direction, SIP set-up times and the per-packet lists', async () => {
  const state = await runTest(page, 'voip', { simulationseconds: 2, lines: 1, packetspersecond: 50, rttnumtests: 2,
    siptype: 'tcp', siptests: 'RIB', testid: 47 }, 120000);
  assert.equal(state, 'Test complete', await page.locator('#run-detail').textContent());
  await keepScreenshot(page, 'voip');
  const tables = page.locator('#test-boxes .results table.figures');
  const directions = await figures(tables.nth(0));
  assert.deepEqual(directions.columns, ['upstream', 'downstream']);
  for (const mos of directions.MOS) assert.match(mos, /^\d\.\d$/);
  for (const loss of directions['Loss (%)']) assert.match(loss, /^\d+\.\d$/);
  const general = await figures(tables.nth(1));
  for (const label of ['SIP REGISTER (ms)', 'SIP INVITE (ms)', 'SIP BYE (ms)'])
    assert.match(String(general[label]), /^\d+$/, label);
  assert.deepEqual(general.Lines, ['1']);
  // 50 packets a second for 2 s on one line: 100 entries per list.
  const lists = (await tableRows(page.locator('#test-boxes .results table.packets'))).slice(1);
  assert.equal(lists.length, 4);
  for (const row of lists) assert.equal(row[1], '100', JSON.stringify(row));
  const [repid] = await reportIds();
  assert.ok(repid > 0 && await reportFor(repid), String(repid));
  assert.match(await auditText(), /VoIP Test Audit/);
});

test('a test server that cannot be reached fails the test with the agent\'s reason', async () => {
  const [closed] = await freePorts(1);
  const state = await runTest(page, 'speed', { testtime: 1000, rttnumtests1: 1, rttnumtests2: 1, rttnumtests: 1,
    testto: `127.0.0.1:${closed}` });
  assert.equal(state, 'Test failed');
  assert.match(await page.locator('#test-boxes .errors').textContent(), /test server cannot be reached/);
  assert.match(await page.locator('#run-detail').textContent(), /test server cannot be reached/);
  assert.deepEqual(await reportIds(), [-1]);
  assert.match(await page.locator('#test-boxes .results').textContent(), /No figures/);
  assert.equal(await page.locator('#test-boxes .results table.figures').count(), 0);
  await keepScreenshot(page, 'speed-unreachable');
  await page.fill('#key-testto', `127.0.0.1:${lab.httpPort}`);
});

test('managed mode: the page offers a newer agent and asks for it', async () => {
  // The test server doubles as the update server, with version 5.61 on offer.
  const updates = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-page-updates-'));
  const folder = path.join(updates, path.basename(tarnBin).replace(/\..*$/, ''), 'linux');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'version.txt'), 'appname=tarn\nmajorversion=5\nminorversion=61\n');
  fs.writeFileSync(path.join(folder, 'application'), 'new agent program');
  // The update server is the test server, whose port is known only once it runs.
  const managed = new PageLab({ serverArgs: ['--updates', updates], agentArgs: ['managed'],
    agentEnv: (started) => ({ TARN_UPDATE_SERVER: `127.0.0.1:${started.httpPort}` }) });
  try {
    await managed.start();
    const other = await managed.openPage();
    const offer = other.locator('#version-check.warn');
    await offer.waitFor({ timeout: 20000 });
    assert.match(await offer.textContent(), /There is an update for the test environment available/);
    await other.click('#update');
    await other.locator('#version-check', { hasText: 'update requested' }).waitFor({ timeout: 10000 });
    const file = path.join(managed.agentDir, 'appupdate');
    const content = () => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');
    for (let i = 0; i < 150 && content() !== 'new agent program'; i++) await sleep(200);
    assert.equal(content(), 'new agent program');
  } finally {
    await managed.stop();
    fs.rmSync(updates, { recursive: true, force: true });
  }
});

test('a value with a separator is refused before anything is sent', async () => {
  await page.selectOption('#test-type', 'speed');
  await page.fill('#key-speed-testtime', '1000&testtype=voip');
  const sent = await page.locator('#log .out').count();
  await page.click('#run');
  assert.match(await page.locator('#form-problems').textContent(), /testtime: may not contain/);
  assert.equal(await page.locator('#log .out').count(), sent);
  assert.equal(await page.locator('#key-speed-testtime.invalid').count(), 1);
  assert.equal(await page.locator('#run').isEnabled(), true);
  await page.fill('#key-speed-testtime', '4000');
});
