// A real browser opens web/agent-check.html, which asks the agent for its
// version over the plain and the TLS listener. The agent's certificate is
// accepted by its key hash only; a second browser without that exception
// rejects it, as a browser that was never told to trust it does.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { chromium } from 'playwright-core';
import { freePortPair, keepScreenshot, sleep, sourceDir, tarnBin, waitForPort } from './page_fixture.mjs';

// base64 SHA-256 of the certificate's SubjectPublicKeyInfo, as Chromium wants it.
function keyHash(port) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false }, () => {
      const cert = socket.getPeerX509Certificate();
      socket.destroy();
      const spki = cert.publicKey.export({ type: 'spki', format: 'der' });
      resolve(crypto.createHash('sha256').update(spki).digest('base64'));
    });
    socket.once('error', reject);
    socket.setTimeout(10000, () => { socket.destroy(); reject(new Error('TLS handshake timed out')); });
  });
}

let agent;
let pageServer;
let context;
let untrusting;
let port;
let pagePort;
const tempDirs = [];

before(async () => {
  port = await freePortPair();
  const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-e2e-'));
  tempDirs.push(workDir);
  const page = fs.readFileSync(path.join(sourceDir, 'web', 'agent-check.html'));
  pageServer = http.createServer((req, res) => {
    if (req.url.split('?')[0] === '/agent-check.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(page);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => pageServer.listen(0, '127.0.0.1', resolve));
  pagePort = pageServer.address().port;
  agent = spawn(tarnBin, [`-p${port}`, 'nogui'],
    { cwd: workDir, stdio: 'ignore', env: { ...process.env, TARN_ALLOWED_ORIGINS: `http://127.0.0.1:${pagePort}` } });
  await waitForPort(port, 15000);
  await waitForPort(port + 2, 15000);

  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-e2e-chromium-'));
  tempDirs.push(userDataDir);
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--ignore-certificate-errors-spki-list=${await keyHash(port + 2)}`,
    ],
  });
  const plainDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-e2e-chromium-'));
  tempDirs.push(plainDir);
  untrusting = await chromium.launchPersistentContext(plainDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (context) await context.close();
  if (untrusting) await untrusting.close();
  if (pageServer) pageServer.close();
  if (agent && agent.exitCode === null) {
    agent.kill('SIGTERM');
    await Promise.race([new Promise((resolve) => agent.once('exit', resolve)), sleep(5000)]);
    if (agent.exitCode === null) agent.kill('SIGKILL');
  }
  for (const dir of tempDirs) fs.rmSync(dir, { recursive: true, force: true });
});

test('the page reaches the agent over both listeners and shows its version', async () => {
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${pagePort}/agent-check.html?port=${port}`);
  for (const row of ['plain', 'secure']) {
    const state = page.locator(`#${row} .state`);
    await state.filter({ hasText: 'agent 5.60' }).waitFor({ timeout: 20000 });
    assert.equal(await page.locator(`#${row} .reply`).textContent(), '%%010100099901020000' + '5.60');
    assert.match(await state.getAttribute('class'), /\bok\b/);
  }
  assert.equal(await page.locator('#plain .address').textContent(), `ws://127.0.0.1:${port}`);
  assert.equal(await page.locator('#secure .address').textContent(), `wss://127.0.0.1:${port + 2}`);
  await page.locator('#verdict', { hasText: 'answers on both listeners' }).waitFor({ timeout: 20000 });
  await page.close();
});

test('a rejected certificate is told apart from a missing agent, with the ways to trust it', async () => {
  const page = await untrusting.newPage();
  await page.goto(`http://127.0.0.1:${pagePort}/agent-check.html?port=${port}`);
  const verdict = page.locator('#verdict');
  await verdict.waitFor({ timeout: 20000 });
  assert.match(await page.locator('#plain .state').textContent(), /agent 5\.60/);
  assert.match(await page.locator('#secure .state').textContent(), /certificate not trusted/);
  const text = await verdict.textContent();
  assert.match(text, /does not trust its certificate/);
  for (const host of ['127.0.0.1', 'localhost']) assert.ok(text.includes(`https://${host}:${port + 2}`), text);
  assert.match(text, /tarn-identity\.pem/);
  assert.doesNotMatch(text, /No agent answered/);
  await keepScreenshot(page, 'agent-check-untrusted');
  await page.close();
});

test('without the agent the page says so and how to start it', async () => {
  const closed = await freePortPair();
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${pagePort}/agent-check.html?port=${closed}`);
  await page.locator('#plain .state').filter({ hasText: 'no agent answered' }).waitFor({ timeout: 20000 });
  const verdict = page.locator('#verdict');
  await verdict.waitFor({ timeout: 20000 });
  const text = await verdict.textContent();
  assert.match(text, new RegExp(`No agent answered on port ${closed}`));
  assert.match(text, /\.\/run\.sh.*tarn/s);
  assert.ok(text.includes(`TARN_ALLOWED_ORIGINS`) && text.includes(`Add http://127.0.0.1:${pagePort} there`), text);
  assert.doesNotMatch(text, /certificate/);
  await page.close();
});
