// The test page in a namespace lab: the DHCP discover answered by dnsmasq.
// dnsmasq and the test server run in one namespace, the agent and Chromium in
// the other. Needs root; skipped otherwise.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { PageLab, runTest, keepScreenshot, figures, tableRows, sleep } from './page_fixture.mjs';
import { NetnsLab, isRoot, sh } from './netns_lab.mjs';

const skip = isRoot ? false : 'network namespaces need root';

async function reportIdsOf(page) {
  const text = await page.locator('#test-boxes .report-ids').textContent();
  return [...text.matchAll(/report id (-?\d+)/g)].map((m) => Number(m[1]));
}

describe('DHCP offer from dnsmasq', { skip }, () => {
  const SERVER = '198.18.7.1';
  const net = new NetnsLab('tpd');
  const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-page-dnsmasq-'));
  let dnsmasq;
  let lab;
  let page;

  before(async () => {
    const serverNs = net.add('S');
    const clientNs = net.add('C');
    const [serverDev] = net.link(serverNs, 'pds', `${SERVER}/24`, clientNs, 'pdc', '198.18.7.2/24');
    // The limited broadcast leaves by the default route, as on a real client.
    sh('ip', '-n', clientNs, 'route', 'add', 'default', 'via', SERVER);
    const log = path.join(workDir, 'dnsmasq.log');
    dnsmasq = spawn('ip', ['netns', 'exec', serverNs, 'dnsmasq', '--conf-file=/dev/null', '--no-daemon', '--port=0',
      '--no-ping', '--user=root', '--group=root', '--log-dhcp', '--log-facility=-',
      `--pid-file=${path.join(workDir, 'dnsmasq.pid')}`, `--dhcp-leasefile=${path.join(workDir, 'leases')}`,
      `--interface=${serverDev}`, '--bind-interfaces', '--dhcp-range=198.18.7.100,198.18.7.150,255.255.255.0,1h',
      `--dhcp-option=3,${SERVER}`, '--dhcp-option=6,198.18.7.53'],
    { stdio: ['ignore', 'ignore', fs.openSync(log, 'w')] });  // --log-facility=- logs to stderr
    for (let i = 0; i < 150 && !fs.readFileSync(log, 'utf8').includes('DHCP, IP range'); i++) await sleep(100);
    assert.match(fs.readFileSync(log, 'utf8'), /DHCP, IP range/);
    lab = await new PageLab({ serverNs, clientNs, serverAddress: SERVER, serverArgs: ['--allow-host', SERVER] }).start();
    page = await lab.openPage();
  });

  after(async () => {
    if (lab) await lab.stop();
    if (dnsmasq && dnsmasq.exitCode === null) {
      dnsmasq.kill('SIGTERM');
      await Promise.race([new Promise((resolve) => dnsmasq.once('exit', resolve)), sleep(5000)]);
      if (dnsmasq.exitCode === null) dnsmasq.kill('SIGKILL');
    }
    net.remove();
    fs.rmSync(workDir, { recursive: true, force: true });
  });

  test('the offer and its options, requested and received', async () => {
    const state = await runTest(page, 'dhcp', { options: '1+3+6', retry: 1, timeo: 3, testid: 46 }, 60000);
    assert.equal(state, 'Test complete', await page.locator('#run-detail').textContent());
    await keepScreenshot(page, 'dhcp');
    const table = await figures(page.locator('#test-boxes .results table.figures'));
    assert.deepEqual(table['Address offered'], ['yes']);
    assert.deepEqual(table['Options requested'], ['1+3+6']);
    const received = table['Options received'][0].split('+');
    for (const code of ['53', '1', '3', '6', '54']) assert.ok(received.includes(code), table['Options received'][0]);
    const options = (await tableRows(page.locator('#test-boxes .results table.options'))).slice(1);
    const router = options.find((row) => row[0] === '3');
    assert.deepEqual(router, ['3', 'Router', 'yes', 'yes']);
    const [repid] = await reportIdsOf(page);
    assert.ok(repid > 0 && (await lab.reports()).some((r) => r.mssid === repid), String(repid));
  });
});
