// The test server's report browser in a real browser: tests run through the
// real agent post their reports, and the browser lists them with their
// figures, filters them by type, lays one out and exports the list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { PageLab, runTest, tableRows, freePorts, screenshotDir } from './page_fixture.mjs';

let lab;
let page;
let browser;
let ids;
let consoleErrors;

// Hostile texts as any outside agent may post them.
const HOSTILE = 'plugin=voip&testto=%3Cimg%20src%3Dx%20onerror%3Dwindow.injected%3D1%3E&sid=%3D1%2B1'
  + '&voip.mos=%3Cb%3E4%3C%2Fb%3E&voip.dmos=3.5&detail.console=%3C%2Fpre%3E%3Cscript%3Ewindow.injected%3D2%3C%2Fscript%3E';

async function reportIds(tab) {
  const text = await tab.locator('#test-boxes .report-ids').textContent();
  return [...text.matchAll(/report id (-?\d+)/g)].map((m) => Number(m[1]));
}

function browserUrl(pathAndQuery) {
  return `http://127.0.0.1:${lab.httpPort}${pathAndQuery}`;
}

// A report page's section as {key: value}.
async function section(tab, title) {
  return Object.fromEntries(await tableRows(tab.locator(`section:has(> h2:text-is("${title}")) table`)));
}

async function shot(tab, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  await tab.screenshot({ path: path.join(screenshotDir, `${name}.png`), fullPage: true });
}

// RFC 4180 records: quoted fields, "" for a quote, CR LF between records.
function parseCsv(text) {
  const records = [];
  let record = [''];
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { record[record.length - 1] += '"'; i++; }
      else if (c === '"') quoted = false;
      else record[record.length - 1] += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') record.push('');
    else if (c === '\r' && text[i + 1] === '\n') { records.push(record); record = ['']; i++; }
    else record[record.length - 1] += c;
  }
  assert.equal(quoted, false, 'unterminated quote');
  assert.deepEqual(record, [''], 'the last record ends with CR LF');
  const [header, ...rows] = records;
  for (const row of rows) assert.equal(row.length, header.length, JSON.stringify(row));
  return rows.map((row) => Object.fromEntries(header.map((name, i) => [name, row[i]])));
}

before(async () => {
  const firewallPorts = (await freePorts(2)).sort((a, b) => a - b);
  lab = await new PageLab({ serverArgs: ['--firewall-ports', `${firewallPorts[0]}-${firewallPorts[0]}`] }).start();
  page = await lab.openPage();
  ids = {};
  let state = await runTest(page, 'speed', { testtime: 1000, rttnumtests1: 1, rttnumtests2: 1, rttnumtests: 1 });
  assert.equal(state, 'Test complete', await page.locator('#run-detail').textContent());
  [ids.speed] = await reportIds(page);
  state = await runTest(page, 'firewall', {
    testports: `${firewallPorts[0]}/${firewallPorts[0]}/tcp/1+${firewallPorts[1]}/${firewallPorts[1]}/tcp/1` });
  assert.equal(state, 'Test complete', await page.locator('#run-detail').textContent());
  ids.firewall = (await page.locator('#test-boxes .report-ids').textContent()).match(/reports per port range ([\d, ]+)/)[1]
    .split(', ').map(Number);
  const posted = await fetch(browserUrl('/vantor/VantorServer/report'), { method: 'POST', body: HOSTILE });
  ids.hostile = Number((await posted.text()).match(/^mssid=(\d+)/)[1]);

  browser = await lab.context.newPage();
  consoleErrors = [];
  browser.on('console', (message) => {
    if (message.type() === 'error' && !/favicon/.test(message.location().url)) consoleErrors.push(message.text());
  });
  browser.on('pageerror', (error) => consoleErrors.push(String(error)));
});

after(async () => {
  if (lab) await lab.stop();
});

test('the list shows each report with its figures, newest first', async () => {
  assert.ok(ids.speed > 0 && ids.firewall.length === 2 && ids.firewall.every((id) => id > 0), JSON.stringify(ids));
  await browser.goto(browserUrl('/tarnserver/'));
  const rows = await tableRows(browser.locator('#reports'));
  assert.deepEqual(rows[0], ['Id', 'Received (UTC)', 'Agent', 'Server', 'Type', 'Target', 'Figures']);
  const listed = rows.slice(1).map((row) => Number(row[0]));
  assert.deepEqual(listed, [ids.hostile, ...ids.firewall.slice().reverse(), ids.speed]);

  const stored = (await lab.reports()).find((r) => r.mssid === ids.speed);
  const dspeed = Number(stored.body.match(/&act\.dspeed=(\d+)000&/)[1]);
  const speedRow = browser.locator(`#reports tr[data-id="${ids.speed}"]`);
  assert.equal(await speedRow.getAttribute('data-type'), 'speed');
  const cells = await speedRow.locator('td').allTextContents();
  assert.match(cells[1], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.equal(cells[2], '127.0.0.1');
  assert.ok(cells[3].endsWith(`:${lab.httpPort}`), cells[3]);  // the server's default name, host:port
  assert.equal(cells[5], `127.0.0.1:${lab.httpPort}`);
  const download = await speedRow.locator('[data-column="download_kbps"] b').textContent();
  assert.equal(download, `${(dspeed / 1000).toFixed(2)} Mbit/s`);
  assert.equal(await speedRow.locator('[data-column="upload_kbps"]').count(), 1);

  const open = await browser.locator(`#reports tr[data-id="${ids.firewall[0]}"] [data-column="ports_open"] b`).textContent();
  const blocked = await browser.locator(`#reports tr[data-id="${ids.firewall[1]}"] [data-column="ports_blocked"] b`).textContent();
  assert.deepEqual([open, blocked], ['1', '1']);

  // The hostile report is shown as text, and nothing of it ran.
  const hostile = browser.locator(`#reports tr[data-id="${ids.hostile}"]`);
  assert.equal(await hostile.locator('td').nth(5).textContent(), '<img src=x onerror=window.injected=1>');
  assert.equal(await hostile.locator('[data-column="mos_up"]').count(), 0);
  assert.equal(await hostile.locator('[data-column="mos_down"] b').textContent(), '3.5');
  assert.equal(await browser.locator('img').count(), 0);
  assert.equal(await browser.evaluate(() => window.injected), undefined);
  // The style sheet loaded under the page's policy.
  assert.equal(await browser.locator('#types a.current').evaluate((a) => getComputedStyle(a).color), 'rgb(255, 255, 255)');
  await shot(browser, 'report-browser-list');
});

test('a type link filters the list, and its exports follow the filter', async () => {
  await browser.goto(browserUrl('/tarnserver/'));
  await browser.click('#types a[data-type="firewall"]');
  await browser.waitForURL(/\/tarnserver\/\?type=firewall$/);
  assert.equal(await browser.locator('#types a.current').getAttribute('data-type'), 'firewall');
  assert.equal(await browser.locator('#types a.current .count').textContent(), '2');
  const types = await browser.locator('#reports tbody tr').evaluateAll((rows) => rows.map((r) => r.dataset.type));
  assert.deepEqual(types, ['firewall', 'firewall']);

  const csvLink = await browser.locator('#export-csv').getAttribute('href');
  assert.equal(csvLink, '/tarnserver/reports.csv?type=firewall');
  const csv = await browser.request.get(browserUrl(csvLink));
  assert.equal(csv.headers()['content-type'], 'text/csv; charset=utf-8');
  const rows = parseCsv(await csv.text());
  assert.deepEqual(rows.map((r) => [Number(r.id), r.type, r.ports_open, r.ports_blocked]),
    [[ids.firewall[0], 'firewall', '1', '0'], [ids.firewall[1], 'firewall', '0', '1']]);

  const json = await (await browser.request.get(browserUrl(await browser.locator('#export-json').getAttribute('href')))).json();
  assert.deepEqual(json.map((r) => r.id), ids.firewall);
  assert.deepEqual(json.map((r) => r.figures.protocol), ['tcp', 'tcp']);
});

test('the whole list exports as CSV that a reader takes, formulas neutralised', async () => {
  await browser.goto(browserUrl('/tarnserver/'));
  const csv = await browser.request.get(browserUrl(await browser.locator('#export-csv').getAttribute('href')));
  const rows = parseCsv(await csv.text());
  assert.deepEqual(rows.map((r) => Number(r.id)), [ids.speed, ...ids.firewall, ids.hostile]);
  const stored = (await lab.reports()).find((r) => r.mssid === ids.speed);
  const speed = rows[0];
  assert.equal(speed.download_kbps, stored.body.match(/&act\.dspeed=(\d+)000&/)[1]);
  assert.equal(speed.upload_kbps, stored.body.match(/&act\.uspeed=(\d+)000&/)[1]);
  assert.equal(speed.agent, '127.0.0.1');
  const hostile = rows[3];
  assert.equal(hostile.sid, "'=1+1");
  assert.equal(hostile.target, '<img src=x onerror=window.injected=1>');
});

test('a report opens with its sections, key/value tables and the audit text', async () => {
  await browser.goto(browserUrl('/tarnserver/'));
  await browser.click(`#reports tr[data-id="${ids.speed}"] td a`);
  await browser.waitForURL(new RegExp(`/tarnserver/reports/${ids.speed}\\.html$`));
  assert.equal(await browser.locator('h1').textContent(), `Report ${ids.speed} speed`);
  const stored = (await lab.reports()).find((r) => r.mssid === ids.speed);
  // The page's speed test asks for probes under load: the report shows them first.
  assert.match(stored.body, /&act\.dlulmed=\d+&/);
  const titles = await browser.locator('section h2').allTextContents();
  assert.deepEqual(titles, ['Latency under load', 'Header', 'Summary: act', 'Detail', 'Audit log']);

  const summary = await section(browser, 'Summary: act');
  assert.equal(summary['act.dspeed'], stored.body.match(/&act\.dspeed=(\d+)&/)[1]);
  // Socket sessions, as many as the page's pre-test chose: never the 0 that asked for it.
  assert.match(summary['act.dtesttype'], /^s[1-9]\d* $/);
  assert.match(summary['act.version'], /^V[\d.]+ {2}Built: /);
  const header = await section(browser, 'Header');
  assert.equal(header.plugin, 'act');
  const audit = await browser.locator('pre#audit').textContent();
  assert.match(audit, /^\w{3} \d\d \d{4} \d\d:\d\d:\d\d\n\nSerial number {3}: /);
  assert.match(audit, /Speed Test Audit/);
  assert.match(audit, /\nDownload packet detail\n\d+ \d+\n/);
  await shot(browser, 'report-browser-report');

  // The raw body link gives the exact bytes.
  const raw = await browser.request.get(browserUrl(await browser.locator('#raw-body').getAttribute('href')));
  assert.equal(await raw.text(), stored.body);
  await browser.click('#all-reports');
  await browser.waitForURL(/\/tarnserver\/$/);
});

test('a hostile report opens as text only', async () => {
  await browser.goto(browserUrl(`/tarnserver/reports/${ids.hostile}.html`));
  assert.equal(await browser.locator('pre#audit').textContent(), '</pre><script>window.injected=2</script>');
  const summary = await section(browser, 'Summary: voip');
  assert.equal(summary['voip.mos'], '<b>4</b>');
  assert.equal(await browser.locator('img, script, table b').count(), 0);
  assert.equal(await browser.evaluate(() => window.injected), undefined);
  assert.deepEqual(consoleErrors, []);
});
