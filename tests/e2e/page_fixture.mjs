// The real test server (serving web/ under /vantor/), the real agent and a
// headless Chromium, each in its own temporary directory, on free loopback
// ports; everything is stopped and removed again by stop().
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.TARN_SOURCE_DIR || path.resolve(here, '../..');
export const tarnBin = process.env.TARN_BIN || path.join(sourceDir, 'build', 'tarn');
export const serverBin = process.env.TARN_TESTSERVER_BIN || path.join(sourceDir, 'build', 'tarn-testserver');
// Screenshots go into TARN_ARTIFACTS, or the build tree next to the binaries.
export const screenshotDir = process.env.TARN_ARTIFACTS || path.join(path.dirname(tarnBin), 'screenshots');

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function listenOn(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(null));
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

// A port p with p and p + 2 both free (the agent's plain and TLS listeners).
export async function freePortPair() {
  for (let attempt = 0; attempt < 50; attempt++) {
    const first = await listenOn(0);
    const port = first.address().port;
    const second = port + 2 <= 65535 ? await listenOn(port + 2) : null;
    first.close();
    if (second) {
      second.close();
      return port;
    }
  }
  throw new Error('no free port pair');
}

function udpFree(port) {
  return new Promise((resolve) => {
    const socket = dgram.createSocket('udp4');
    socket.once('error', () => resolve(false));
    socket.bind(port, '127.0.0.1', () => socket.close(() => resolve(true)));
  });
}

// The low end of the kernel's ephemeral range: other tests' outgoing
// connections take ports from there, so a port picked below it stays free
// between the pick and the use.
function ephemeralLow() {
  try {
    return Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || 32768;
  } catch {
    return 32768;
  }
}

// Distinct ports free for TCP and UDP, below the ephemeral range (closed again
// before use; a later bind may still lose a race).
export async function freePorts(count) {
  const low = Math.max(ephemeralLow(), 10000 + count);
  const ports = [];
  for (let attempt = 0; attempt < 1000 && ports.length < count; attempt++) {
    const port = 10000 + Math.floor(Math.random() * (low - 10000));
    if (ports.includes(port)) continue;
    const server = await listenOn(port);
    if (!server) continue;
    server.close();
    if (await udpFree(port)) ports.push(port);
  }
  if (ports.length < count) throw new Error('no free ports');
  return ports;
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

export async function waitForPort(port, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await canConnect(port)) return;
    await sleep(100);
  }
  throw new Error(`nothing listens on ${port}`);
}

async function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await Promise.race([exited, sleep(10000)]);
  if (child.exitCode === null && child.signalCode === null) {
    child.kill('SIGKILL');
    await Promise.race([exited, sleep(5000)]);
  }
}

// A command, run inside a network namespace when one is named.
function inNamespace(ns, file, args) {
  return ns ? ['ip', ['netns', 'exec', ns, file, ...args]] : [file, args];
}

// Starts tarn-testserver and reads its ready line: "tarn-testserver ready {json}".
function startServer(workDir, ns, address, extraArgs) {
  const [file, args] = inNamespace(ns, serverBin, ['--listen', `${address}:0`, '--port-base', '0',
    '--db', path.join(workDir, 'reports.db'), '--root', path.join(sourceDir, 'web'), '--exit-with-parent', ...extraArgs]);
  const child = spawn(file, args,
    { cwd: workDir, stdio: ['ignore', 'pipe', fs.openSync(path.join(workDir, 'testserver.err'), 'w')] });
  return new Promise((resolve, reject) => {
    let buffered = '';
    const timer = setTimeout(() => reject(new Error('tarn-testserver did not get ready')), 30000);
    child.stdout.on('data', (chunk) => {
      buffered += chunk.toString();
      const line = buffered.split('\n').find((l) => l.startsWith('tarn-testserver ready '));
      if (line) {
        clearTimeout(timer);
        child.stdout.removeAllListeners('data');
        child.stdout.resume();
        resolve({ child, ready: JSON.parse(line.substring('tarn-testserver ready '.length)) });
      }
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`tarn-testserver exited with ${code}`)); });
  });
}

// Inside a namespace the port can only be tried from inside it.
async function waitForPortIn(ns, port, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const code = await new Promise((resolve) => {
      const child = spawn('ip', ['netns', 'exec', ns, 'bash', '-c', `exec 3<>/dev/tcp/127.0.0.1/${port}`], { stdio: 'ignore' });
      child.once('exit', resolve);
    });
    if (code === 0) return;
    await sleep(200);
  }
  throw new Error(`nothing listens on ${port} in ${ns}`);
}

// The test server, the agent and Chromium; with serverNs and clientNs the
// server runs in one namespace, the agent and the browser in the other.
export class PageLab {
  constructor({ serverArgs = [], agentArgs = [], agentEnv = {}, serverNs = null, clientNs = null,
    serverAddress = '127.0.0.1' } = {}) {
    this.serverArgs = serverArgs;
    this.agentArgs = agentArgs;
    this.agentEnv = agentEnv;
    this.serverNs = serverNs;
    this.clientNs = clientNs;
    this.serverAddress = serverAddress;
    this.tempDirs = [];
  }

  async start() {
    const serverDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-page-server-'));
    const agentDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-page-agent-'));
    const browserDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarn-page-chromium-'));
    this.tempDirs.push(serverDir, agentDir, browserDir);
    this.serverDir = serverDir;
    this.agentDir = agentDir;
    const server = await startServer(serverDir, this.serverNs, this.serverAddress, this.serverArgs);
    this.server = server.child;
    this.ready = server.ready;
    this.httpPort = server.ready.http;
    this.agentPort = await freePortPair();
    const [file, args] = inNamespace(this.clientNs, tarnBin, [`-p${this.agentPort}`, 'nogui', ...this.agentArgs]);
    this.agent = spawn(file, args,
      { cwd: agentDir,
        env: { ...process.env,
          // The page comes from the test server, whose port is picked at random.
          TARN_ALLOWED_ORIGINS: `http://${this.serverAddress}:${this.httpPort}`,
          ...(typeof this.agentEnv === 'function' ? this.agentEnv(this) : this.agentEnv) },
        stdio: ['ignore', 'ignore', fs.openSync(path.join(agentDir, 'stderr.txt'), 'w')] });
    if (this.clientNs) await waitForPortIn(this.clientNs, this.agentPort, 15000);
    else await waitForPort(this.agentPort, 15000);
    let executablePath = '/usr/bin/chromium';
    if (this.clientNs) {
      // Playwright drives the browser over a pipe, so it may live in the namespace.
      executablePath = path.join(agentDir, 'chromium-in-ns');
      fs.writeFileSync(executablePath, `#!/bin/sh\nexec ip netns exec ${this.clientNs} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
    }
    this.context = await chromium.launchPersistentContext(browserDir, {
      executablePath,
      headless: true,
      viewport: { width: 1200, height: 900 },
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        // A page from a 198.18 address counts as public to Chromium, which then
        // asks the user before it lets the page reach the agent on loopback.
        ...(this.clientNs ? ['--disable-features=LocalNetworkAccessChecks'] : [])],
    });
    return this;
  }

  pageUrl(query = '', port = this.agentPort) {
    return `http://${this.serverAddress}:${this.httpPort}/vantor/index.html?port=${port}${query}`;
  }

  // A new tab on the test page, connected and confirmed by the test server.
  async openPage(query = '') {
    const page = await this.context.newPage();
    this.pageErrors = this.pageErrors || [];
    page.on('pageerror', (error) => this.pageErrors.push(String(error)));
    await page.goto(this.pageUrl(query));
    await page.locator('#confirm.ok').waitFor({ timeout: 30000 });
    await page.locator('#start:not([disabled])').waitFor({ timeout: 10000 });
    return page;
  }

  // Stored reports, as the test server lists them.
  reports() {
    return new Promise((resolve, reject) => {
      const child = spawn(serverBin, ['--db', path.join(this.serverDir, 'reports.db'), '--list-reports'],
        { cwd: this.serverDir, stdio: ['ignore', 'pipe', 'ignore'] });
      let out = '';
      child.stdout.on('data', (c) => { out += c; });
      child.once('exit', (code) => (code === 0 ? resolve(JSON.parse(out || '[]')) : reject(new Error(`--list-reports: ${code}`))));
    });
  }

  async stop() {
    if (this.context) await this.context.close().catch(() => {});
    await stopProcess(this.agent);
    await stopProcess(this.server);
    for (const dir of this.tempDirs) fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Opens the Advanced and Details sections, as a user who wants every key does.
export async function openSections(page) {
  await page.evaluate(() => {
    document.getElementById('advanced').open = true;
    document.getElementById('details').open = true;
  });
}

// Fills the Advanced form of one test (keys not named keep their defaults).
export async function fillKeys(page, type, keys) {
  await openSections(page);
  await page.selectOption('#test-type', type);
  for (const [key, value] of Object.entries(keys)) {
    const selector = key === 'testto' || key === 'sid' ? `#key-${key}` : `#key-${type}-${key}`;
    const tag = await page.locator(selector).evaluate((node) => node.tagName);
    if (tag === 'SELECT') await page.selectOption(selector, String(value));
    else await page.fill(selector, String(value));
  }
}

// Waits until the page says the run has ended; returns its state text.
export async function runEnd(page, timeout = 120000) {
  await page.waitForFunction(() => document.body.dataset.run !== undefined, null, { timeout, polling: 200 });
  return page.locator('#run-state').textContent();
}

// Fills the form of one test and runs it alone from the Advanced section;
// returns the final state text once the page says the test has ended.
export async function runTest(page, type, keys, timeout = 120000) {
  await fillKeys(page, type, keys);
  await page.evaluate(() => delete document.body.dataset.run);
  await page.click('#run');
  return runEnd(page, timeout);
}

// A screenshot of the page, or of one part of it, for a person to look at.
export async function keepScreenshot(page, name, selector = null) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, `${name}.png`);
  if (selector) await page.locator(selector).screenshot({ path: file });
  else await page.screenshot({ path: file, fullPage: true });
}

// Rows of a results table as arrays of cell texts (header row first).
export async function tableRows(locator) {
  return locator.evaluate((tableNode) => [...tableNode.rows].map((row) => [...row.cells].map((c) => c.textContent)));
}

// A figure table ("Figure" + one column per direction) as {label: [values]}.
export async function figures(locator) {
  const rows = await tableRows(locator);
  const result = { columns: rows[0].slice(1) };
  for (const row of rows.slice(1)) result[row[0]] = row.slice(1);
  return result;
}
