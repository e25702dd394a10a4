// Latency under load on the test page, in a real browser against the real
// agent and test server: the grade card, the Details table and the probe
// charts, the history files, and the stored report in the report browser.
// Probes that fail or time out, and hostile texts, do not happen on loopback:
// for those the real agent's result messages reach the page with a recorded
// probe part in place of the agent's own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { PageLab, fillKeys, openSections, runEnd, keepScreenshot, tableRows, figures } from './page_fixture.mjs';
import { parseCsv, CSV_COLUMNS, LUL_GRADES } from '../../web/tarn-summary.mjs';

let lab;

before(async () => {
  lab = await new PageLab().start();
});

after(async () => {
  if (lab) await lab.stop();
});

// The headline cards: {figure key: {value, detail, note}}.
async function headlines(p) {
  return p.locator('#headlines .headline[data-figure]').evaluateAll((cards) => Object.fromEntries(cards.map((card) => [
    card.dataset.figure,
    { value: card.querySelector('.value').textContent, detail: card.querySelector('.detail')?.textContent || '',
      note: card.querySelector('.note')?.textContent || '' },
  ])));
}

async function downloaded(p, selector) {
  const [file] = await Promise.all([p.waitForEvent('download'), p.click(selector)]);
  return fs.readFileSync(await file.path(), 'utf8');
}

// Short speed runs; the probes' key is left at the form's value unless given.
const QUICK = { testtime: 3000, rttnumtests1: 1, rttnumtests2: 1, rttnumtests: 1 };

async function runSpeed(p, keys) {
  await fillKeys(p, 'speed', { ...QUICK, ...keys });
  await p.evaluate(() => delete document.body.dataset.run);
  await p.click('#run');
  return runEnd(p);
}

const MS = /^(\d\.\d|[1-9]\d+) ms$/;

test('a speed run with probes: the grade card, the table and charts per direction, history and report', async () => {
  const page = await lab.openPage();
  assert.equal(await page.locator('#key-speed-lulprobe').inputValue(), '100');
  assert.equal(await runSpeed(page, { testid: 71 }), 'Test complete', await page.locator('#run-detail').textContent());
  const spec = await page.locator('#test-boxes .spec').textContent();
  assert.match(spec, /(^|&)lulprobe=100(&|$)/);

  const cards = await headlines(page);
  assert.ok(LUL_GRADES.includes(cards.lul_grade.value), cards.lul_grade.value);
  assert.match(cards.lul_grade.detail, /^download (\d\.\d|\d\d+) ms \(([+\u2212]?\d\.\d|[+\u2212]?\d\d+) ms\), upload /);
  await keepScreenshot(page, 'latency-under-load-card', '#summary');

  await openSections(page);
  const table = await figures(page.locator('#test-boxes table.lul'));
  assert.deepEqual(table.columns, ['download', 'upload']);
  for (const label of ['Idle latency (median)', 'Latency under load (median)', '90th percentile under load',
    '99th percentile under load'])
    for (const cell of table[label]) assert.match(cell, MS, `${label}: ${cell}`);
  for (const cell of table.Grade) assert.ok(LUL_GRADES.includes(cell), cell);
  for (const cell of table['Probes under load']) {
    // A probe every 100 ms over a 3 s transfer.
    const made = Number(cell.match(/^(\d+), /)[1]);
    assert.ok(made >= 10 && made <= 40, cell);
  }
  // The card's grade is the worse of the two.
  const worse = table.Grade.reduce((a, b) => (LUL_GRADES.indexOf(b) > LUL_GRADES.indexOf(a) ? b : a));
  assert.equal(cards.lul_grade.value, worse);

  const charts = page.locator('#test-boxes figure.probe-chart');
  assert.deepEqual(await charts.evaluateAll((nodes) => nodes.map((n) => n.dataset.direction)), ['d', 'u']);
  for (const chart of await charts.all()) {
    assert.ok(Number(await chart.getAttribute('data-points')) >= 10);
    assert.equal(await chart.locator('circle.probe').count(), Number(await chart.getAttribute('data-points')));
    assert.equal(await chart.locator('line.idle').count(), 1);
  }
  await keepScreenshot(page, 'latency-under-load-details', '#test-boxes');

  const csv = parseCsv(await downloaded(page, '#history tbody tr:first-child .download-csv'));
  const row = Object.fromEntries(CSV_COLUMNS.map((c, i) => [c, csv[1][i]]));
  assert.equal(row.lul_grade, cards.lul_grade.value);
  for (const key of ['lul_down_idle_ms', 'lul_down_loaded_ms', 'lul_up_loaded_ms', 'lul_up_p99_ms'])
    assert.ok(Number(row[key]) > 0, `${key} ${row[key]}`);

  // The stored report carries the same figures; the report browser lays them out.
  const repid = Number((await page.locator('#test-boxes .report-ids').textContent()).match(/report id (\d+)/)[1]);
  const stored = (await lab.reports()).find((r) => String(r.mssid) === String(repid));
  assert.match(stored.body, /&act\.dlulmed=\d+/);
  const browser = await lab.context.newPage();
  await browser.goto(`http://127.0.0.1:${lab.httpPort}/tarnserver/reports/${stored.mssid}.html`);
  const rows = Object.fromEntries((await tableRows(browser.locator('#load-latency table'))).map(([k, ...v]) => [k, v]));
  assert.deepEqual(rows.Grade, table.Grade);
  assert.deepEqual(rows['Latency under load (median)'], table['Latency under load (median)']);
  await keepScreenshot(browser, 'latency-under-load-report', '#load-latency');
  await browser.close();
  assert.deepEqual(lab.pageErrors, []);
  await page.close();
});

test('with probes off the page and the report show nothing new', async () => {
  const page = await lab.openPage();
  assert.equal(await runSpeed(page, { lulprobe: 0, testid: 72 }), 'Test complete');
  assert.equal((await headlines(page)).lul_grade, undefined);
  await openSections(page);
  assert.equal(await page.locator('#test-boxes table.lul').count(), 0);
  assert.equal(await page.locator('#test-boxes figure.probe-chart').count(), 0);
  const repid = Number((await page.locator('#test-boxes .report-ids').textContent()).match(/report id (\d+)/)[1]);
  const stored = (await lab.reports()).find((r) => String(r.mssid) === String(repid));
  assert.doesNotMatch(stored.body, /lul/);
  await page.close();
});

// Probe parts as an agent on a bloated line would send them: the download
// with a failed probe and a timeout, the upload with hostile texts.
const RECORDED = {
  d: '&lulidle=640&lulmed=215400&lulp90=262000&lulp99=3000000&lulinc=214760&lulgrade=D&lulrpm=278&lulnum=6' +
    '&lulfail=2&lulidlenum=10&lulidlefail=0&lultcp=208000&lult=100,200,300,400,500,600' +
    '&lulrtt=120500,215400,-1,262000,3000000,199000',
  u: '&lulidle=error&lulmed=8200&lulp90=9100&lulp99=9900&lulinc=error&lulgrade=<img src=x id=injected onerror=window.injected=1>' +
    '&lulrpm=7317&lulnum=<b id=bold>3</b>&lulfail=0&lulidlenum=10&lulidlefail=10&lultcp=error&lult=100,200,300' +
    '&lulrtt=8200,9100,9900',
};

test('failed and timed-out probes are marked, hostile texts stay text, and the worse grade counts', async () => {
  const page = await lab.context.newPage();
  lab.pageErrors = lab.pageErrors || [];
  page.on('pageerror', (error) => lab.pageErrors.push(String(error)));
  // The real agent's messages, each speed result with the recorded probe part
  // in place of the agent's own.
  await page.routeWebSocket(/^wss?:\/\/127\.0\.0\.1:\d+/, (ws) => {
    const agent = ws.connectToServer();
    ws.onMessage((message) => agent.send(message));
    agent.onMessage((message) => {
      const text = String(message);
      const dir = text.startsWith('%%010100010701020000100') ? (text.match(/&dir=([du])/) || [])[1] : null;
      ws.send(dir ? text.replace(/&lul[a-z0-9]+=[^&]*/g, '') + RECORDED[dir] : text);
    });
  });
  await page.goto(lab.pageUrl());
  await page.locator('#confirm.ok').waitFor({ timeout: 30000 });
  assert.equal(await runSpeed(page, {}), 'Test complete', await page.locator('#run-detail').textContent());

  const cards = await headlines(page);
  assert.equal(cards.lul_grade.value, 'D');
  assert.equal(cards.lul_grade.detail, 'download 215 ms (+215 ms), upload 8.2 ms');
  assert.equal(cards.lul_grade.note, 'download: 2 of 6 probes failed (1 timed out); upload: no idle baseline (10 of 10 idle probes failed), so no grade');
  await keepScreenshot(page, 'latency-under-load-bloated', '#summary');

  await openSections(page);
  const table = await figures(page.locator('#test-boxes table.lul'));
  assert.deepEqual(table['Latency under load (median)'], ['215 ms', '8.2 ms']);
  assert.deepEqual(table['99th percentile under load'], ['3000 ms', '9.9 ms']);
  assert.deepEqual(table.Grade, ['D', 'no grade']);
  assert.deepEqual(table['Probes under load'], ['6, 2 failed (1 timed out)', 'not available']);
  const down = page.locator('#test-boxes figure.probe-chart[data-direction=d]');
  assert.deepEqual([await down.getAttribute('data-points'), await down.getAttribute('data-failed'),
    await down.getAttribute('data-timeouts')], ['4', '1', '1']);
  assert.equal(await down.locator('path.failed').count(), 1);
  assert.equal(await down.locator('path.timeout').count(), 1);
  assert.match(await down.locator('figcaption').textContent(), /\u25B2 1 timed out at 3 s; \u00D7 1 failed/);
  const up = page.locator('#test-boxes figure.probe-chart[data-direction=u]');
  assert.equal(await up.locator('line.idle').count(), 0);
  await keepScreenshot(page, 'latency-under-load-bloated-details', '.test-box[data-type=speed]');

  // The hostile texts are in the page as text, and nothing ran.
  assert.equal(await page.locator('#injected, #bold').count(), 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);
  assert.match(await page.locator('#test-boxes .all-fields').textContent(), /<img src=x id=injected/);
  const csv = parseCsv(await downloaded(page, '#history tbody tr:first-child .download-csv'));
  const row = Object.fromEntries(CSV_COLUMNS.map((c, i) => [c, csv[1][i]]));
  assert.deepEqual([row.lul_grade, row.lul_down_grade, row.lul_up_grade, row.lul_down_failed, row.lul_up_probes],
    ['D', 'D', '', '2', '']);
  assert.deepEqual(lab.pageErrors, []);
  await page.close();
});
