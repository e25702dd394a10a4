// The test page in a namespace lab: the route trace across a router. The test
// server runs in one namespace, the agent and Chromium in another, a router
// between them. Needs root; skipped otherwise.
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

describe('route across a router', { skip }, () => {
  // agent 198.18.0.1 -- 198.18.0.2 router 198.18.1.1 -- 198.18.1.2 test server
  const AGENT = '198.18.0.1';
  const SERVER = '198.18.1.2';
  const NAMES = { '198.18.0.2': 'router-a.lab', '198.18.1.1': 'router-b.lab', [AGENT]: 'agent.lab' };
  const net = new NetnsLab('tpr');
  let etc;
  let lab;
  let page;

  before(async () => {
    const agentNs = net.add('A');
    const routerNs = net.add('R');
    const serverNs = net.add('S');
    net.link(agentNs, 'pra', `${AGENT}/24`, routerNs, 'prb', '198.18.0.2/24');
    net.link(routerNs, 'prc', '198.18.1.1/24', serverNs, 'prd', `${SERVER}/24`);
    for (const ns of [agentNs, routerNs, serverNs])
      sh('ip', 'netns', 'exec', ns, 'sysctl', '-q', '-w', 'net.ipv4.icmp_ratelimit=0');
    sh('ip', 'netns', 'exec', routerNs, 'sysctl', '-q', '-w', 'net.ipv4.ip_forward=1');
    sh('ip', '-n', agentNs, 'route', 'add', 'default', 'via', '198.18.0.2');
    sh('ip', '-n', serverNs, 'route', 'add', 'default', 'via', '198.18.1.1');
    // The server looks the hops up: `ip netns exec` lays /etc/netns/NAME over /etc.
    etc = path.join('/etc/netns', serverNs);
    fs.mkdirSync(etc, { recursive: true });
    fs.writeFileSync(path.join(etc, 'hosts'), '127.0.0.1 localhost\n' +
      Object.entries(NAMES).map(([address, name]) => `${address} ${name}\n`).join(''));
    // Unknown addresses fail at once rather than wait for a name server.
    fs.writeFileSync(path.join(etc, 'resolv.conf'), 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n');
    lab = await new PageLab({ serverNs, clientNs: agentNs, serverAddress: SERVER,
      serverArgs: ['--allow-host', SERVER] }).start();
    page = await lab.openPage();
  });

  after(async () => {
    if (lab) await lab.stop();
    net.remove();
    if (etc) fs.rmSync(etc, { recursive: true, force: true });
  });

  test('both ways: the server traces towards the agent, then the agent towards the server', async () => {
    const state = await runTest(page, 'route', { bidirectional: 'yes', tracefrom: '', pingsperhop: 3,
      pingtimeout: 3000, nodetimeout: 300, nullhop: 3, testid: 45 }, 120000);
    assert.equal(state, 'Test complete', await page.locator('#run-detail').textContent());
    await keepScreenshot(page, 'route');

    const headings = await page.locator('#test-boxes .results h4').allTextContents();
    assert.equal(headings.length, 2, headings.join(' | '));
    assert.match(headings[0], /direction from/);
    assert.match(headings[1], new RegExp(`direction to, address ${SERVER.replace(/\./g, '\\.')}`));
    const hops = page.locator('#test-boxes .results table.hops');
    const expected = [
      [['198.18.1.1', 'router-b.lab'], [AGENT, 'agent.lab']],
      [['198.18.0.2', 'router-a.lab'], [SERVER, '-']],
    ];
    for (let run = 0; run < 2; run++) {
      const rows = (await tableRows(hops.nth(run))).slice(1);
      assert.deepEqual(rows.map((r) => [r[1], r[7]]), expected[run], JSON.stringify(rows));
      for (const row of rows) {
        assert.equal(row[6], '0', JSON.stringify(row));  // no loss
        assert.ok(Number(row[5]) <= Number(row[3]) && Number(row[3]) <= Number(row[4]), JSON.stringify(row));
      }
    }
    const ids = await reportIdsOf(page);
    assert.equal(ids.length, 2);
    const reports = await lab.reports();
    for (const id of ids) assert.ok(reports.some((r) => r.mssid === id), `report ${id} stored`);
  });
});
