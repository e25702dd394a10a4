// The runs the page keeps in the browser, without a browser: the stored list,
// the entry a finished series leaves and the comparison of two runs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { keyMap } from '../../web/tarn-protocol.mjs';
import {
  loadHistory, saveHistory, historyEntry, comparisonRows, fileName, HISTORY_KEY, HISTORY_MAX,
} from '../../web/tarn-history.mjs';

// A Storage as the browser's localStorage behaves; full() makes writes throw.
class MemoryStorage {
  constructor(items = {}) { this.items = { ...items }; this.isFull = false; }
  getItem(key) { return key in this.items ? this.items[key] : null; }
  setItem(key, value) {
    if (this.isFull) throw new Error('QuotaExceededError');
    this.items[key] = String(value);
  }
}

const entry = (id, time, figures = {}) => ({ id, time, server: 'h:1', figures, notes: {}, tests: [{ type: 'speed' }] });

test('what another version or a hand left in the store is passed over', () => {
  const cases = [
    [undefined, []],
    ['not json', []],
    ['{"tests": []}', []],
    [JSON.stringify([null, 3, 'x', { tests: 'no' }, entry('a', 't')]), [entry('a', 't')]],
  ];
  for (const [stored, expected] of cases) {
    const storage = new MemoryStorage(stored === undefined ? {} : { [HISTORY_KEY]: stored });
    assert.deepEqual(loadHistory(storage), expected, String(stored));
  }
});

test('the store keeps the newest runs only, and a full store loses nothing already kept', () => {
  const storage = new MemoryStorage();
  const list = Array.from({ length: HISTORY_MAX + 5 }, (_, i) => entry('run-' + i, String(i)));
  saveHistory(storage, list);
  const kept = loadHistory(storage);
  assert.equal(kept.length, HISTORY_MAX);
  assert.equal(kept[0].id, 'run-5');
  assert.equal(kept.at(-1).id, 'run-' + (HISTORY_MAX + 4));
  storage.isFull = true;
  assert.doesNotThrow(() => saveHistory(storage, []));
  assert.equal(loadHistory(storage).length, HISTORY_MAX);
});

// A finished test as the run sequence leaves it.
function finishedTest(type, outcome, { results = [], repid = null, detail = '' } = {}) {
  return { type, outcome, detail, running: false, results, spec: 'testtype=' + type, audit: '',
    reportIds: repid === null ? [] : [keyMap('&repid=' + repid)] };
}

test('a finished series leaves one entry with its outcome, report ids and figures', () => {
  const started = new Date('2026-12-13T20:00:00Z');
  const job = (tests, planned) => ({ started, server: '127.0.0.1:8080', plan: new Array(planned), tests,
    figures: { download_mbps: 12 }, notes: { download_mbps: 'n' } });
  const speed = finishedTest('speed', 'complete', { results: ['&dir=d&bw=12000'], repid: 9 });
  const cases = [
    // name, tests, planned, outcome, report ids
    ['all complete', [speed], 1, 'complete', [9]],
    ['a test left out', [speed], 2, 'partial', [9]],
    ['a failed test, report not stored', [speed, finishedTest('voip', 'failed', { repid: -1, detail: 'no SIP' })], 2, 'partial', [9, null]],
    ['no report id at all', [finishedTest('route', 'complete', { repid: 'x' })], 1, 'complete', [null]],
  ];
  for (const [name, tests, planned, outcome, ids] of cases) {
    const e = historyEntry(job(tests, planned));
    assert.equal(e.outcome, outcome, name);
    assert.deepEqual(e.tests.map((t) => t.reportId), ids, name);
    assert.equal(e.id, 'run-' + started.getTime().toString(36));
    assert.equal(e.time, '2026-12-13T20:00:00.000Z');
    assert.deepEqual(e.figures, { download_mbps: 12 });
  }
  const failed = historyEntry(job([speed, finishedTest('voip', 'failed', { detail: 'no SIP' })], 2));
  assert.deepEqual(failed.tests[1], { type: 'voip', outcome: 'failed', error: 'no SIP', reportId: null, figures: {} });
  assert.deepEqual(failed.tests[0].figures, { download_mbps: 12 });
  // A series refused before its first test ended leaves nothing.
  assert.equal(historyEntry(job([{ ...speed, running: true, outcome: undefined }], 1)), null);
  assert.equal(historyEntry(job([], 1)), null);
});

test('two runs compare earlier first, with the figures either has and their notes', () => {
  const later = { ...entry('b', '2026-12-13T21:00:00.000Z', { download_mbps: 50, mos: 4.2 }), notes: { mos: 'the worse direction' } };
  const earlier = entry('a', '2026-12-13T20:00:00.000Z', { download_mbps: 12.5 });
  const rows = comparisonRows([later, earlier], (iso) => iso.substring(11, 16));
  assert.deepEqual(rows, [
    ['Time', '20:00', '21:00'],
    ['Server', 'h:1', 'h:1'],
    ['Tests', 'speed', 'speed'],
    ['Download', '12.5 Mbit/s', '50.0 Mbit/s'],
    ['Call quality (MOS)', '\u2013', '4.2 of 5 (the worse direction)'],
  ]);
});

test('download names carry the run\'s time, or "all"', () => {
  assert.equal(fileName([entry('a', '2026-12-13T20:00:00.000Z')], 'csv'), 'tarn-runs-2026-12-13T20-00-00-000Z.csv');
  assert.equal(fileName([entry('a', 'x'), entry('b', 'y')], 'json'), 'tarn-runs-all.json');
});
