// The desktop's own cost while its live page follows an emulated race: the dev cloud on the
// development profile's addresses, simfeed's rFactor 2 race, and stintra-desktop (its window
// under xvfb-run when there is no display) signed in, streaming, and showing the race from the
// local simulator data. Over several windows of time it reads the native process's resident
// memory and the CPU of the whole application (the native process and every web view process
// it started), and prints the medians with the machine's load.
//
// Run through measure.sh (it gives Node the WebSocket client that the bridge and the web view's
// debugging protocol need).

import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createConnection, createServer } from 'node:net';
import { loadavg, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const kRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const kProfilePorts = [8080, 8081, 8070, 8090];
const kTicksPerSecond = 100; // USER_HZ on Linux
const kPageSize = 4096;

const { values: opt } = parseArgs({
  options: {
    bin: { type: 'string', default: join(kRoot, 'build/release/bin') },
    cars: { type: 'string', default: '128' },
    windows: { type: 'string', default: '5' },
    seconds: { type: 'string', default: '20' },
    warmup: { type: 'string', default: '20' },
    out: { type: 'string', default: join(kRoot, 'bench/results/desktop.json') },
    screenshot: { type: 'string', default: join(tmpdir(), 'stintra-desktop-live.png') },
  },
});
const cars = Number(opt.cars);

function log(text) {
  process.stderr.write(`desktop bench: ${text}\n`);
}

function portBusy(port) {
  return new Promise((done) => {
    const socket = createConnection({ port, host: '127.0.0.1' });
    socket.once('connect', () => (socket.destroy(), done(true)));
    socket.once('error', () => done(false));
  });
}

function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

// The first stdout line of `child` matching `pattern`.
function lineMatching(child, pattern, timeoutMs) {
  return new Promise((done, fail) => {
    const timer = setTimeout(() => fail(new Error(`no line matching ${pattern} in time`)), timeoutMs);
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      const m = pattern.exec(line);
      if (!m) return;
      clearTimeout(timer);
      lines.close();
      child.stdout.resume();
      done(m);
    });
  });
}

// --- /proc ---

function statFields(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null;
  }
}

function childrenOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').split(' ').filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

function processTree(pid) {
  return [pid, ...childrenOf(pid).flatMap(processTree)];
}

function commandName(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
}

// user + system CPU seconds of `pid` and every process below it.
function treeCpuSeconds(pid) {
  let ticks = 0;
  for (const p of processTree(pid)) {
    const f = statFields(p);
    if (f) ticks += Number(f[11]) + Number(f[12]); // utime, stime
  }
  return ticks / kTicksPerSecond;
}

function statusKb(pid, key) {
  const m = new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
}

// Proportional set size: memory shared between the web view processes counted once in all.
function pssKb(pid) {
  try {
    const m = /^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

async function findBelow(pid, name, timeoutMs) {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    const found = processTree(pid).find((p) => commandName(p) === name);
    if (found) return found;
    await sleep(100);
  }
  throw new Error(`no ${name} below process ${pid}`);
}

// --- the bridge ---

class Bridge {
  static open(url) {
    return new Promise((done, fail) => {
      const ws = new WebSocket(url);
      ws.onopen = () => done(new Bridge(ws));
      ws.onerror = () => fail(new Error(`bridge ${url} unreachable`));
    });
  }

  constructor(ws) {
    this.ws = ws;
    this.next = 1;
    this.pending = new Map();
    ws.onmessage = (ev) => {
      const msg = JSON.parse(String(ev.data));
      const call = this.pending.get(msg.id);
      if (!call || (msg.type !== 'result' && msg.type !== 'error')) return;
      this.pending.delete(msg.id);
      if (msg.type === 'result') call.done(msg.result);
      else call.fail(new Error(`${call.name}: ${msg.message}`));
    };
  }

  call(service, method, args = []) {
    const id = this.next++;
    return new Promise((done, fail) => {
      this.pending.set(id, { done, fail, name: `${service}.${method}` });
      this.ws.send(JSON.stringify({ type: 'call', id, service, method, args }));
    });
  }

  close() {
    this.ws.close();
  }
}

// The sign-in the user starts from the page, finished by the link the web site hands back.
async function signIn(bridge, cloudUrl) {
  await bridge.call('AuthService', 'BeginSignin');
  const login = await fetch(`${cloudUrl}/auth/login/discord?desktop=1`, { redirect: 'manual' });
  const code = new URL(login.headers.get('location') ?? '').searchParams.get('code');
  if (!code) throw new Error('the dev cloud handed back no sign-in code');
  await bridge.call('AuthService', 'HandleCallback', [code]);
}

// The local live view holds the emulator's session with every car.
async function wholeField(bridge, sourceId) {
  const until = Date.now() + 60_000;
  while (Date.now() < until) {
    const { sessions = [] } = await bridge.call('LocalLiveService', 'GetSessions');
    const session = sessions.find((s) => s.sourceId === sourceId);
    if (session) {
      const table = await bridge.call('LocalLiveService', 'GetTable', [session.serverName, sourceId]);
      if ((table.drivers ?? []).length === cars) return;
    }
    await sleep(500);
  }
  throw new Error(`the local live view never held ${cars} cars of ${sourceId}`);
}

// --- the run ---

const running = [];

function start(command, args, env = process.env) {
  const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stderr.resume();
  running.push(child);
  return child;
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((done) => child.once('exit', done));
  child.kill('SIGTERM');
  await Promise.race([exited, sleep(5000)]);
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
}

// The desktop first (the launcher under xvfb-run ends with it), then the rest, newest first.
async function stopAll(desktopPid) {
  if (desktopPid) {
    try {
      process.kill(desktopPid, 'SIGTERM');
    } catch {}
    for (let i = 0; i < 50 && existsSync(`/proc/${desktopPid}`); i++) await sleep(100);
  }
  for (const child of running.reverse()) await stop(child);
}

// The window's page over the web view's debugging protocol (Qt WebEngine's remote debugging
// serves the page targets, not the browser-wide commands a driver like playwright needs).
class PageSession {
  static async open(debugPort) {
    const targets = await (await fetch(`http://127.0.0.1:${debugPort}/json/list`)).json();
    const target = targets.find((t) => t.type === 'page');
    if (!target) throw new Error('the window has no page');
    return new Promise((done, fail) => {
      const ws = new WebSocket(target.webSocketDebuggerUrl);
      ws.onopen = () => done(new PageSession(ws));
      ws.onerror = () => fail(new Error('the web view debugging port is unreachable'));
    });
  }

  constructor(ws) {
    this.ws = ws;
    this.next = 1;
    this.pending = new Map();
    ws.onmessage = (ev) => {
      const msg = JSON.parse(String(ev.data));
      const call = this.pending.get(msg.id);
      if (!call) return;
      this.pending.delete(msg.id);
      if (msg.error) call.fail(new Error(msg.error.message));
      else call.done(msg.result);
    };
  }

  send(method, params = {}) {
    const id = this.next++;
    return new Promise((done, fail) => {
      this.pending.set(id, { done, fail });
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  async evaluate(expression) {
    const { result, exceptionDetails } = await this.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
    if (exceptionDetails) throw new Error(`${expression}: ${exceptionDetails.text}`);
    return result.value;
  }

  async waitFor(expression, timeoutMs) {
    const until = Date.now() + timeoutMs;
    while (Date.now() < until) {
      if (await this.evaluate(expression).catch(() => false)) return;
      await sleep(250);
    }
    throw new Error(`the page never showed ${expression}`);
  }

  close() {
    this.ws.close();
  }
}

// Opens the live page in the window, waits until it shows the local race, follows the first
// driver, and saves a picture of the window.
async function followRace(debugPort, handle) {
  const page = await PageSession.open(debugPort);
  try {
    await page.evaluate(`location.assign(${JSON.stringify(`/u/${encodeURIComponent(handle)}/live`)})`);
    await sleep(1000);
    await page.waitFor(`document.querySelector('[data-origin]')?.getAttribute('data-origin') === 'local'`, 60_000);
    // The table puts only the rows in view into the page.
    await page.waitFor(`document.querySelectorAll('tr[data-driver]').length >= 10`, 30_000);
    await page.evaluate(`document.querySelector('tr[data-driver]').click()`);
    await sleep(3000);
    const { data } = await page.send('Page.captureScreenshot', { format: 'png' });
    mkdirSync(dirname(opt.screenshot), { recursive: true });
    writeFileSync(opt.screenshot, Buffer.from(data, 'base64'));
    return await page.evaluate('location.href');
  } finally {
    page.close();
  }
}

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  const n = v.length;
  return n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

async function measure(desktopPid, xvfbPid) {
  const windows = [];
  for (let i = 0; i < Number(opt.windows); i++) {
    const cpu0 = treeCpuSeconds(desktopPid);
    const x0 = xvfbPid ? treeCpuSeconds(xvfbPid) : 0;
    const t0 = performance.now();
    await sleep(Number(opt.seconds) * 1000);
    const seconds = (performance.now() - t0) / 1000;
    const tree = processTree(desktopPid);
    const w = {
      appCpuPercent: ((treeCpuSeconds(desktopPid) - cpu0) / seconds) * 100,
      xvfbCpuPercent: xvfbPid ? ((treeCpuSeconds(xvfbPid) - x0) / seconds) * 100 : 0,
      nativeRssMB: statusKb(desktopPid, 'VmRSS') / 1024,
      nativePeakRssMB: statusKb(desktopPid, 'VmHWM') / 1024,
      appPssMB: tree.reduce((sum, p) => sum + pssKb(p), 0) / 1024,
      webViewProcesses: tree.length - 1,
      load1: loadavg()[0],
    };
    windows.push(w);
    log(`window ${i + 1}: ${JSON.stringify(w, (k, v) => (typeof v === 'number' ? Number(v.toFixed(2)) : v))}`);
  }
  return windows;
}

async function main() {
  const desktop = join(opt.bin, 'stintra-desktop');
  const simfeed = join(opt.bin, 'simfeed');
  const cloudScript = join(kRoot, 'tools/dev-cloud/dist/server.js');
  for (const f of [desktop, simfeed, cloudScript]) {
    if (!existsSync(f)) throw new Error(`${f} is missing: ./dev build release builds it`);
  }
  for (const port of kProfilePorts) {
    if (await portBusy(port)) throw new Error(`port ${port} is busy: the desktop's development profile needs it`);
  }
  const home = mkdtempSync(join(tmpdir(), 'stintra-desktop-bench-'));
  let desktopPid = 0;
  try {
    const cloud = start(process.execPath, [cloudScript]);
    const listening = JSON.parse((await lineMatching(cloud, /^\{.*\}$/, 30_000))[0]);
    const cloudUrl = `http://127.0.0.1:${listening.port}`;
    const sim = start(simfeed, ['rf2', '--cars', String(cars), '--seed', '23', '--laps', '200']);
    const simPid = (await lineMatching(sim, /pid=(\d+)/, 20_000))[1];

    const debugPort = await freePort();
    const env = {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, '.config'),
      XDG_CACHE_HOME: join(home, '.cache'),
      XDG_DATA_HOME: join(home, '.local/share'),
      STINTRA_INSTANCE: `desktop-bench-${process.pid}`,
      QTWEBENGINE_CHROMIUM_FLAGS: process.env.QTWEBENGINE_CHROMIUM_FLAGS ?? '--no-sandbox --disable-gpu',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
    };
    const args = ['--profile', 'dev', '--bridge-ws', '127.0.0.1:0'];
    const headed = !!process.env.DISPLAY;
    const launcher = headed ? start(desktop, args, env) : start('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', desktop, ...args], env);
    const bridgeUrl = (await lineMatching(launcher, /bridge: (ws:\/\/\S+)/, 60_000))[1];
    desktopPid = headed ? launcher.pid : await findBelow(launcher.pid, 'stintra-desktop', 10_000);
    const xvfbPid = headed ? 0 : await findBelow(launcher.pid, 'Xvfb', 10_000).catch(() => 0);

    const bridge = await Bridge.open(bridgeUrl);
    await signIn(bridge, cloudUrl);
    const user = await bridge.call('AuthService', 'GetCurrentUser').catch(() => null);
    const handle = user?.handle || user?.id;
    if (!handle) throw new Error('no user after sign-in');
    const connector = await bridge.call('ConnectorService', 'Start');
    log(`signed in as ${handle}; connector ${connector.state}`);
    await wholeField(bridge, `rf2:${simPid}`);
    const url = await followRace(debugPort, handle);
    log(`the window follows the race at ${url}; picture in ${opt.screenshot}`);

    await sleep(Number(opt.warmup) * 1000);
    const windows = await measure(desktopPid, xvfbPid);
    const status = await bridge.call('ConnectorService', 'Status');
    bridge.close();

    const keys = Object.keys(windows[0]);
    const summary = Object.fromEntries(keys.map((k) => [k, { median: median(windows.map((w) => w[k])), min: Math.min(...windows.map((w) => w[k])), max: Math.max(...windows.map((w) => w[k])) }]));
    const doc = {
      cars,
      windows: windows.length,
      secondsPerWindow: Number(opt.seconds),
      connector: { state: status.state, instances: (status.instances ?? []).length },
      summary,
      perWindow: windows,
    };
    mkdirSync(dirname(opt.out), { recursive: true });
    writeFileSync(opt.out, JSON.stringify(doc, null, 2) + '\n');
    const f = (k, d = 1) => `${summary[k].median.toFixed(d)} (${summary[k].min.toFixed(d)}-${summary[k].max.toFixed(d)})`;
    process.stdout.write(
      [
        `the live page following ${cars} cars, ${windows.length} windows of ${opt.seconds} s, median (min-max):`,
        `  native resident memory, MB:              ${f('nativeRssMB')}  (peak ${f('nativePeakRssMB')})`,
        `  application CPU (native + web view), %:  ${f('appCpuPercent')} of one core`,
        `  application PSS (native + web view), MB: ${f('appPssMB')}`,
        `  Xvfb CPU, % (not the application's):     ${f('xvfbCpuPercent')}`,
        `  load average (1 min):                    ${f('load1', 2)}`,
        `  connector ${status.state}, ${(status.instances ?? []).length} instance(s)`,
        `figures in ${opt.out}`,
        '',
      ].join('\n'),
    );
  } finally {
    await stopAll(desktopPid);
    rmSync(home, { recursive: true, force: true });
  }
}

main().catch((err) => {
  log(err instanceof Error ? err.stack ?? err.message : String(err));
  process.exitCode = 1;
});
