// The test page as a new user meets it, in a real browser against the real
// agent and test server: the Start button's series and its headline figures,
// the history kept in the browser with its downloads, one test at a time,
// refused values and ports, the live chart, and the page without an agent.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {
  PageLab, fillKeys, openSections, runEnd, runTest, keepScreenshot, figures, tableRows, freePorts, freePortPair,
} from './page_fixture.mjs';
import { formatHeadline, parseCsv, CSV_COLUMNS } from '../../web/tarn-summary.mjs';

let lab;
let page;
let allowed;
let outside;

before(async () => {
  [allowed, outside] = await freePorts(2);
  // A transfer limit of 20 MB ends each speed direction early on loopback.
  lab = await new PageLab({ serverArgs: ['--firewall-ports', `${allowed}-${allowed}`, '--setting', 'mss.xfer=20000000'] }).start();
  page = await lab.openPage();
});

after(async () => {
  if (lab) await lab.stop();
});

// The headline cards: {figure key: {value, note}}.
async function headlines(p) {
  return p.locator('#headlines .headline[data-figure]').evaluateAll((cards) => Object.fromEntries(cards.map((card) => [
    card.dataset.figure,
    { value: card.querySelector('.value').textContent, note: card.querySelector('.note')?.textContent || '',
      detail: card.querySelector('.detail')?.textContent || '' },
  ])));
}

async function downloaded(p, selector) {
  const [file] = await Promise.all([p.waitForEvent('download'), p.click(selector)]);
  return fs.readFileSync(await file.path(), 'utf8');
}

async function sentCount(p) {
  return p.locator('#log .out').count();
}

test('Start runs the series and shows headline figures with units and notes; a second page may not start meanwhile', async () => {
  const other = await lab.openPage();
  // Short runs through the Advanced keys, which the Start button uses; two
  // firewall blocks, the first one refused by the server.
  // One session each way reaches the fixture server's transfer limit within the
  // 3 s; the form's pre-test and the sessions it picks may not on a busy loopback.
  await fillKeys(page, 'speed', { testtime: 3000, rttnumtests1: 1, rttnumtests2: 1, rttnumtests: 1, displayspeed: 'app' });
  await fillKeys(page, 'voip', { simulationseconds: 2, rttnumtests: 2 });
  await fillKeys(page, 'route', { pingsperhop: 2, pingtimeout: 1000, nodetimeout: 1000 });
  await fillKeys(page, 'firewall', { testports: `${outside}/${outside}/tcp/1+${allowed}/${allowed}/tcp/1` });
  await page.check('#add-firewall');
  assert.match(await page.locator('#start-plan').textContent(), /speed, voip, route and firewall/);
  await page.click('#start');

  // While the VoIP streams run, the other page asks the agent and is refused.
  await page.locator('#run-state', { hasText: /VoIP \(2 of 5\): Testing/ }).waitFor({ timeout: 60000 });
  const sent = await sentCount(other);
  await other.click('#start');
  const refusal = other.locator('#refusal');
  await refusal.waitFor({ timeout: 10000 });
  assert.match(await refusal.textContent(), /already running a voip test.*finishes it by itself/);
  assert.match(await other.locator('#run-state').textContent(), /Not started/);
  const otherSent = await other.locator('#log .out').allTextContents();
  assert.deepEqual(otherSent.slice(sent).filter((line) => !line.includes('!!010100000008000000')), []);
  await keepScreenshot(other, 'summary-refused');
  await other.close();

  assert.equal(await runEnd(page), 'All tests complete', await page.locator('#run-detail').textContent());
  // The page as a user sees it after Start, with the sections closed.
  await page.evaluate(() => { for (const d of document.querySelectorAll('details')) d.open = false; });
  await keepScreenshot(page, 'summary');

  const cards = await headlines(page);
  for (const key of ['download_mbps', 'upload_mbps']) {
    assert.match(cards[key].value, /^[\d.]+ (Gbit|Mbit)\/s$/, key);
    // Where the data times span far less than the totals, the note says so too.
    assert.match(cards[key].note, new RegExp("^ended at the server's transfer limit after [\\d.]+ s of the 3 s asked" +
      "(; the rate is taken over the \\d+ ms its data times span; the totals give [\\d.]+ [GMk]?bit/s over \\d+ ms)?$"),
    key);
  }
  for (const key of ['latency_ms', 'jitter_ms']) assert.match(cards[key].value, /^\d+(\.\d+)? ms$/, key);
  assert.match(cards.loss_pct.value, /^\d+(\.\d)? %$/);
  assert.match(cards.mos.value, /^\d\.\d of 5$/);
  assert.equal(cards.hops.value, '1');
  assert.deepEqual([cards.firewall_open.value, cards.firewall_blocked.value, cards.firewall_refused.value], ['1', '0', '1']);
  assert.equal(cards.firewall_refused.note, 'the server refused to open them');
  assert.doesNotMatch(await page.locator('#summary').textContent(), /(^|[^\d.])-1\b/);

  // The headline is the Details figure, in the same words.
  await openSections(page);
  const speed = await figures(page.locator('.test-box[data-type=speed] .results table.figures'));
  assert.deepEqual(speed.columns, ['download', 'upload']);
  assert.deepEqual(speed.Throughput, [cards.download_mbps.value, cards.upload_mbps.value]);
  // Each block ran as a test of its own, so the log of each reached the page.
  const ports = [];
  for (const box of await page.locator('.test-box[data-type=firewall] .results table.ports').all())
    ports.push(...(await tableRows(box)).slice(1));
  assert.deepEqual(ports.map((r) => r.join(' ')).sort(),
    [`${allowed} TCP open`, `${outside} TCP not tested: the server refused`].sort());

  // The run is kept; its files hold the figures the page shows.
  const rows = await tableRows(page.locator('#history'));
  assert.equal(rows.length, 2);
  assert.equal(rows[1][3], 'speed, voip, route, firewall');
  // Start asks the speed test for probes under load (the form's lulprobe), so the run has a grade.
  assert.match(cards.lul_grade.value, /^(A\+|[A-DF])$/);
  // A direction that reached the transfer limit before its first probe has no figures.
  assert.match(cards.lul_grade.detail, /^(download [\d.]+ ms \([^)]+\)(, (?=upload)|$))?(upload [\d.]+ ms \([^)]+\))?$/);
  assert.notEqual(cards.lul_grade.detail, '');
  assert.equal(rows[1][11], 'Latency under load ' + cards.lul_grade.value + ', ' +
    'Firewall ports open 1, Firewall ports blocked 0, Firewall ports not tested 1');
  const [entry] = JSON.parse(await downloaded(page, '#history tbody tr:first-child .download-json'));
  assert.equal(entry.server, `127.0.0.1:${lab.httpPort}`);
  assert.deepEqual(entry.tests.map((t) => t.outcome), ['complete', 'complete', 'complete', 'complete', 'complete']);
  for (const [key, card] of Object.entries(cards)) assert.equal(formatHeadline(key, entry.figures[key]), card.value, key);
  assert.equal(entry.notes.download_mbps, cards.download_mbps.note);
  const csv = parseCsv(await downloaded(page, '#history tbody tr:first-child .download-csv'));
  assert.deepEqual(csv[0], CSV_COLUMNS);
  assert.equal(csv.length, 2);
  const row = Object.fromEntries(CSV_COLUMNS.map((c, i) => [c, csv[1][i]]));
  assert.equal(row.time, entry.time);
  for (const key of Object.keys(cards)) assert.equal(row[key], String(entry.figures[key] ?? ''), key);
  assert.deepEqual(lab.pageErrors, []);
});

test('history survives a reload, compares two runs side by side and downloads them all', async () => {
  const state = await runTest(page, 'efficiency', { testtime: 1000, rttnumtests1: 1, rttnumtests2: 1, numsockets: 1 });
  assert.equal(state, 'Test complete', await page.locator('#run-detail').textContent());
  await page.reload();
  await page.locator('#confirm.ok').waitFor({ timeout: 30000 });
  const rows = (await tableRows(page.locator('#history'))).slice(1);
  assert.equal(rows.length, 2);
  assert.deepEqual(rows.map((r) => r[3]), ['efficiency', 'speed, voip, route, firewall']);

  assert.equal(await page.locator('#compare').isDisabled(), true);
  for (const box of await page.locator('.pick-run').all()) await box.check();
  await page.click('#compare');
  const comparison = await figures(page.locator('#comparison table'));
  assert.deepEqual(comparison.columns, ['Earlier', 'Later']);
  // Newest first in the list, earliest first side by side.
  // Each figure keeps its note there.
  assert.deepEqual(comparison.Download.map((cell) => cell.replace(/ \(.*\)$/, '')), [rows[1][4], rows[0][4]]);
  assert.match(comparison.Download[0], /\(ended at the server's transfer limit/);
  assert.equal(comparison.Upload[1], '\u2013');
  await keepScreenshot(page, 'history-compare', '#history-box');

  const all = JSON.parse(await downloaded(page, '#download-all-json'));
  assert.deepEqual(all.map((e) => e.tests[0].type), ['speed', 'efficiency']);
  const csv = parseCsv(await downloaded(page, '#download-all-csv'));
  assert.equal(csv.length, 3);
  const download = CSV_COLUMNS.indexOf('download_mbps');
  assert.deepEqual(csv.slice(1).map((r) => Number(r[download])), all.map((e) => e.figures.download_mbps));
});

test('a VoIP duration that is not a number is refused before anything is sent', async () => {
  await fillKeys(page, 'voip', { simulationseconds: 'abc' });
  const sent = await sentCount(page);
  await page.click('#run');
  assert.match(await page.locator('#form-problems').textContent(), /VoIP simulationseconds: a whole number is needed/);
  assert.equal(await page.locator('#key-voip-simulationseconds.invalid').count(), 1);
  // The Start button runs VoIP too, and refuses the same way.
  await page.click('#start');
  assert.match(await page.locator('#refusal').textContent(), /Not started: VoIP simulationseconds: a whole number is needed/);
  assert.equal(await sentCount(page), sent);
  await fillKeys(page, 'voip', { simulationseconds: '2' });
});

test('without an agent the page says how to start one', async () => {
  const closed = await freePortPair();
  const lone = await lab.context.newPage();
  await lone.goto(lab.pageUrl('', closed));
  const help = lone.locator('#no-agent');
  await help.waitFor({ timeout: 20000 });
  const text = await help.textContent();
  assert.match(text, /\.\/run\.sh/);
  assert.match(text, new RegExp(`tarn.*listens on port ${closed}`, 's'));
  assert.match(text, new RegExp(`ws://127\\.0\\.0\\.1:${closed}`));
  // An agent that refuses this page's origin looks the same to the browser.
  assert.match(text, new RegExp(`TARN_ALLOWED_ORIGINS.*this page comes from http://127\\.0\\.0\\.1:${lab.httpPort}`, 's'));
  assert.match(await lone.locator('#agent').textContent(), /no agent answered/);
  assert.equal(await lone.locator('#start').isDisabled(), true);
  await keepScreenshot(lone, 'no-agent');
  await lone.close();
});

test('the live chart moves between the engine\'s readings, shows no -1 and starts afresh on each run', async () => {
  // A transfer limit far away: the download runs its whole time.
  const live = await new PageLab({ serverArgs: ['--setting', 'mss.xfer=1000000000000'] }).start();
  try {
    const p = await live.openPage();
    await fillKeys(p, 'efficiency', { testtime: 3000, rttnumtests1: 1, rttnumtests2: 1, numsockets: 1 });
    // Every text the status line and the headlines ever show.
    await p.evaluate(() => {
      window.seen = [];
      const watch = (node) => new MutationObserver(() => window.seen.push(node.textContent))
        .observe(node, { childList: true, subtree: true, characterData: true });
      watch(document.getElementById('run-detail'));
      watch(document.getElementById('headlines'));
    });
    for (let round = 0; round < 2; round++) {
      await p.evaluate(() => delete document.body.dataset.run);
      await p.click('#run');
      if (round === 1) {
        await p.waitForFunction(() => document.getElementById('chart').dataset.points === '0', null, { timeout: 10000 });
      }
      assert.equal(await runEnd(p), 'Test complete', await p.locator('#run-detail').textContent());
      const chart = p.locator('#chart');
      const readings = Number(await chart.getAttribute('data-samples'));
      const points = Number(await chart.getAttribute('data-points'));
      assert.ok(readings >= 2, `readings ${readings}`);
      assert.ok(points > readings * 2, `points ${points}, readings ${readings}`);
    }
    await keepScreenshot(p, 'live-chart', '#summary');
    const seen = await p.evaluate(() => window.seen);
    assert.ok(seen.some((t) => /measuring/.test(t)) || seen.some((t) => /bit\/s/.test(t)));
    assert.deepEqual(seen.filter((t) => /(^|[^\d.])-1\b/.test(t)), []);
    assert.equal((await headlines(p)).download_mbps.note, '');
  } finally {
    await live.stop();
  }
});
