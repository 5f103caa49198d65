// The desktop's own cost while its live page follows an emulated race: the dev cloud on the
// development profile's addresses, simfeed's rFactor 2 race, and stintra-desktop (its window
// under xvfb-run when there is no display) signed in, streaming, and showing the race from the
// local simulator data with two drivers' traces. Each run measures, in this order:
//   - the CPU of the whole application (the native process and every web view process it
//     started) over several windows of time with the window shown;
//   - the page's frame times from the web view's own performance timeline;
//   - the native process's resident memory, sampled until --minutes have passed, and its growth
//     over the second half of that time;
//   - the whole application's CPU with the window minimised;
//   - stintra-agent alone on the same race, as the floor the hidden window is judged against.
// It prints the table of figures against their targets (medians of the runs) and writes them to
// bench/results/desktop.json and, under the key "desktop", into bench/results/latest.json.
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
    runs: { type: 'string', default: '3' },
    windows: { type: 'string', default: '3' },
    seconds: { type: 'string', default: '15' },
    warmup: { type: 'string', default: '15' },
    // How long the window follows the race before its resident memory is read (10 for the
    // target; shorter for a quick look).
    minutes: { type: 'string', default: '10' },
    'trace-seconds': { type: 'string', default: '5' },
    // Race seconds per real second: above 1 a run covers many laps (the live view's table and
    // cache grow with every lap), as a whole race would.
    'time-scale': { type: 'string', default: '1' },
    out: { type: 'string', default: join(kRoot, 'bench/results/desktop.json') },
    latest: { type: 'string', default: join(kRoot, 'bench/results/latest.json') },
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

// Opens the live page in the window, waits until it shows the local race, follows the first two
// drivers (two traces), and saves a picture of the window.
async function followRace(debugPort, handle) {
  const page = await PageSession.open(debugPort);
  try {
    await page.evaluate(`location.assign(${JSON.stringify(`/u/${encodeURIComponent(handle)}/live`)})`);
    await sleep(1000);
    await page.waitFor(`document.querySelector('[data-origin]')?.getAttribute('data-origin') === 'local'`, 60_000);
    // The table puts only the rows in view into the page.
    await page.waitFor(`document.querySelectorAll('tr[data-driver]').length >= 10`, 30_000);
    for (let i = 0; i < 2; i++) await page.evaluate(`document.querySelectorAll('tr[data-driver]')[${i}].click()`);
    await page.waitFor(`document.querySelector('.u-over') !== null`, 30_000);
    await sleep(3000);
    const { data } = await page.send('Page.captureScreenshot', { format: 'png' });
    mkdirSync(dirname(opt.screenshot), { recursive: true });
    writeFileSync(opt.screenshot, Buffer.from(data, 'base64'));
    return await page.evaluate('location.href');
  } finally {
    page.close();
  }
}

// --- frame times from the page's performance timeline ---

const kRendering = new Set(['PrePaint', 'Paint', 'UpdateLayerTree', 'UpdateLayoutTree', 'Layout', 'CompositeLayers']);
const kTasks = new Set(['RunTask', 'ThreadControllerImpl::RunTask']);

// Records the page's timeline for `seconds` and reads, per frame, the main thread's time spent on
// it: the task that updated the rendering plus the tasks since the previous frame (the script
// that changed what it shows). A page at rest has no frames at all.
async function frameTimes(debugPort, seconds) {
  const page = await PageSession.open(debugPort);
  const events = [];
  try {
    const complete = new Promise((done) => {
      const previous = page.ws.onmessage;
      page.ws.onmessage = (ev) => {
        const msg = JSON.parse(String(ev.data));
        if (msg.method === 'Tracing.dataCollected') events.push(...msg.params.value);
        else if (msg.method === 'Tracing.tracingComplete') done();
        else previous(ev);
      };
    });
    await page.send('Tracing.start', {
      categories: 'devtools.timeline,disabled-by-default-devtools.timeline,toplevel',
      transferMode: 'ReportEvents',
    });
    await sleep(seconds * 1000);
    await page.send('Tracing.end');
    await complete;
  } finally {
    page.close();
  }
  return framesFromTrace(events, seconds);
}

function framesFromTrace(events, seconds) {
  const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain');
  if (!main) return null;
  const onMain = events.filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === 'X').sort((a, b) => a.ts - b.ts);
  // Outermost tasks only: a task traced under two names is one task.
  const tasks = [];
  for (const e of onMain) {
    if (!kTasks.has(e.name)) continue;
    const last = tasks.at(-1);
    if (last && e.ts < last.ts + (last.dur ?? 0)) continue;
    tasks.push(e);
  }
  const rendering = onMain.filter((e) => kRendering.has(e.name));
  let r = 0;
  let pending = 0;
  let busy = 0;
  const frames = [];
  for (const task of tasks) {
    busy += task.dur ?? 0;
    while (r < rendering.length && rendering[r].ts < task.ts) r++;
    const renders = r < rendering.length && rendering[r].ts <= task.ts + (task.dur ?? 0);
    pending += task.dur ?? 0;
    if (renders) {
      frames.push(pending / 1000);
      pending = 0;
    }
  }
  frames.sort((a, b) => a - b);
  const p95 = frames.length ? frames[Math.min(frames.length - 1, Math.floor(frames.length * 0.95))] : 0;
  return { frames: frames.length, framesPerSecond: frames.length / seconds, p95Ms: p95, mainThreadPercent: busy / 1e4 / seconds };
}

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  const n = v.length;
  return n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// CPU of `pid` and everything below it, in % of one core, over each of `count` windows.
async function cpuWindows(label, pid, count) {
  const values = [];
  for (let i = 0; i < count; i++) {
    const cpu0 = treeCpuSeconds(pid);
    const t0 = performance.now();
    await sleep(Number(opt.seconds) * 1000);
    const seconds = (performance.now() - t0) / 1000;
    values.push(((treeCpuSeconds(pid) - cpu0) / seconds) * 100);
    log(`${label} window ${i + 1}: ${values.at(-1).toFixed(2)} % of one core (load ${loadavg()[0].toFixed(2)})`);
  }
  return values;
}

// The native resident memory every 30 s until `minutes` have passed since `since`; the growth
// is that of the second half, in MB per minute.
async function residentMemory(pid, since) {
  const samples = [];
  const until = since + Number(opt.minutes) * 60_000;
  for (;;) {
    samples.push({ atMin: (Date.now() - since) / 60_000, mb: statusKb(pid, 'VmRSS') / 1024 });
    if (Date.now() >= until) break;
    await sleep(Math.min(30_000, until - Date.now()));
  }
  const last = samples.at(-1);
  const half = samples.find((x) => x.atMin >= last.atMin / 2) ?? samples[0];
  const growth = last.atMin > half.atMin ? (last.mb - half.mb) / (last.atMin - half.atMin) : 0;
  return { afterMin: last.atMin, mb: last.mb, peakMb: statusKb(pid, 'VmHWM') / 1024, growthMbPerMin: growth, samples };
}

function environment(home) {
  return {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_DATA_HOME: join(home, '.local/share'),
    STINTRA_INSTANCE: `desktop-bench-${process.pid}`,
  };
}

// The desktop following the race: shown, traced, kept running for its memory, then minimised.
// The laps the cloud received from the race, and the most any driver completed.
async function lapsReceived(statusPort) {
  const status = await (await fetch(`http://127.0.0.1:${statusPort}/status`)).json();
  const laps = status.laps ?? [];
  return { laps: laps.length, leaderLaps: laps.reduce((most, l) => Math.max(most, Number(l.lapNumber) || 0), 0) };
}

async function desktopPhase(cloudUrl, statusPort, simPid, home) {
  const debugPort = await freePort();
  const env = {
    ...environment(home),
    QTWEBENGINE_CHROMIUM_FLAGS: process.env.QTWEBENGINE_CHROMIUM_FLAGS ?? '--no-sandbox --disable-gpu',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
  };
  const desktop = join(opt.bin, 'stintra-desktop');
  const args = ['--profile', 'dev', '--bridge-ws', '127.0.0.1:0'];
  const headed = !!process.env.DISPLAY;
  const launcher = headed ? start(desktop, args, env) : start('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', desktop, ...args], env);
  const bridgeUrl = (await lineMatching(launcher, /bridge: (ws:\/\/\S+)/, 60_000))[1];
  const desktopPid = headed ? launcher.pid : await findBelow(launcher.pid, 'stintra-desktop', 10_000);
  try {
    const bridge = await Bridge.open(bridgeUrl);
    // The bench's own connection follows no events, as a page would that shows none.
    bridge.ws.send(JSON.stringify({ type: 'follow', names: [] }));
    await signIn(bridge, cloudUrl);
    const user = await bridge.call('AuthService', 'GetCurrentUser').catch(() => null);
    const handle = user?.handle || user?.id;
    if (!handle) throw new Error('no user after sign-in');
    const connector = await bridge.call('ConnectorService', 'Start');
    log(`signed in as ${handle}; connector ${connector.state}`);
    await wholeField(bridge, `rf2:${simPid}`);
    const url = await followRace(debugPort, handle);
    const following = Date.now();
    log(`the window follows the race at ${url}; picture in ${opt.screenshot}`);

    await sleep(Number(opt.warmup) * 1000);
    const shown = await cpuWindows('shown', desktopPid, Number(opt.windows));
    const frames = await frameTimes(debugPort, Number(opt['trace-seconds'])).catch((err) => {
      log(`no timeline: ${err.message}`);
      return null;
    });
    log(`frames: ${JSON.stringify(frames)}`);
    const memory = await residentMemory(desktopPid, following);
    log(`native resident memory after ${memory.afterMin.toFixed(1)} min: ${memory.mb.toFixed(1)} MB, growing ${memory.growthMbPerMin.toFixed(2)} MB/min`);

    await bridge.call('WindowService', 'Minimize');
    await sleep(5000);
    const hidden = await cpuWindows('minimised', desktopPid, Number(opt.windows));
    const status = await bridge.call('ConnectorService', 'Status');
    bridge.close();
    // Alive at the end: a desktop that died during the race would have taken its figures with it.
    const race = { ...(await lapsReceived(statusPort)), desktopAlive: existsSync(`/proc/${desktopPid}`) };
    log(`race: ${race.laps} laps received, leader on lap ${race.leaderLaps}; desktop ${race.desktopAlive ? 'alive' : 'GONE'}`);
    return { shown, hidden, frames, memory, race, connector: { state: status.state, instances: (status.instances ?? []).length } };
  } finally {
    await stopDesktop(desktopPid);
    // xvfb-run ends its X server itself once the desktop is gone.
    if (launcher.exitCode === null) await Promise.race([new Promise((done) => launcher.once('exit', done)), sleep(10_000)]);
    await stop(launcher);
  }
}

// stintra-agent alone on the same race: what the desktop costs at the least.
async function agentPhase(cloudPort, simPid, home) {
  const agent = join(opt.bin, 'stintra-agent');
  if (!existsSync(agent)) {
    log(`${agent} is missing: no agent figure`);
    return null;
  }
  const args = ['--profile', 'dev', '--ingest', `127.0.0.1:${cloudPort}`, '--no-ingest-tls', '--status-addr', '127.0.0.1:0', '--pid', String(simPid)];
  const child = start(agent, args, { ...environment(home), STINTRA_API_KEY: kBenchKey });
  try {
    await sleep(Number(opt.warmup) * 1000);
    if (child.exitCode !== null) throw new Error(`stintra-agent ended with ${child.exitCode}`);
    return await cpuWindows('agent', child.pid, Number(opt.windows));
  } finally {
    await stop(child);
  }
}

const kBenchKey = 'desktop-bench-key';

async function stopDesktop(pid) {
  try {
    process.kill(pid, 'SIGTERM');
  } catch {}
  for (let i = 0; i < 50 && existsSync(`/proc/${pid}`); i++) await sleep(100);
}

async function runOnce(run) {
  for (const port of kProfilePorts) {
    if (await portBusy(port)) throw new Error(`port ${port} is busy: the desktop's development profile needs it`);
  }
  const home = mkdtempSync(join(tmpdir(), 'stintra-desktop-bench-'));
  const mine = running.length;
  try {
    const cloud = start(process.execPath, [join(kRoot, 'tools/dev-cloud/dist/server.js'), '--api-key', kBenchKey]);
    const listening = JSON.parse((await lineMatching(cloud, /^\{.*\}$/, 30_000))[0]);
    const sim = start(join(opt.bin, 'simfeed'), ['rf2', '--cars', String(cars), '--seed', '23', '--laps', '200', '--time-scale', opt['time-scale']]);
    const simPid = (await lineMatching(sim, /pid=(\d+)/, 20_000))[1];
    log(`run ${run}: cloud on ${listening.port}, simulator pid ${simPid}`);
    const desktop = await desktopPhase(`http://127.0.0.1:${listening.port}`, listening.statusPort, simPid, home);
    const agent = await agentPhase(listening.port, simPid, home);
    return { ...desktop, agent };
  } finally {
    for (const child of running.splice(mine).reverse()) await stop(child);
    rmSync(home, { recursive: true, force: true });
  }
}

const kTargets = [
  { key: 'shownCpuPercent', label: 'whole desktop CPU, window shown, % of a core', target: '<= 15', met: (v) => v <= 15 },
  { key: 'nativeRssMb', label: 'native resident memory after the run, MB', target: '<= 150', met: (v) => v <= 150 },
  { key: 'nativeRssGrowthMbPerMin', label: 'native resident growth (second half), MB/min', target: 'flat (<= 0.5)', met: (v) => v <= 0.5 },
  { key: 'hiddenCpuPercent', label: 'whole desktop CPU, window minimised, % of a core', target: '<= agent + 0.3', met: (v, f) => f.agentCpuPercent !== null && v <= f.agentCpuPercent + 0.3 },
  { key: 'agentCpuPercent', label: 'stintra-agent alone on the same race, % of a core', target: '(floor)', met: null },
  { key: 'frameP95Ms', label: 'live page frame time p95, ms', target: '< 8', met: (v) => v < 8 },
  { key: 'framesPerSecond', label: 'live page frames per second', target: '(at most the data rate)', met: null },
  { key: 'leaderLaps', label: 'laps the leader completed while followed', target: '(report)', met: null },
  { key: 'desktopAlive', label: 'desktop alive at the end (1 = yes)', target: '1', met: (v) => v === 1 },
];

function runFigures(r) {
  return {
    shownCpuPercent: median(r.shown),
    hiddenCpuPercent: median(r.hidden),
    agentCpuPercent: r.agent ? median(r.agent) : null,
    nativeRssMb: r.memory.mb,
    nativeRssGrowthMbPerMin: r.memory.growthMbPerMin,
    frameP95Ms: r.frames ? r.frames.p95Ms : null,
    framesPerSecond: r.frames ? r.frames.framesPerSecond : null,
    leaderLaps: r.race.leaderLaps,
    desktopAlive: r.race.desktopAlive ? 1 : 0,
  };
}

function report(runs) {
  const perRun = runs.map(runFigures);
  const figures = Object.fromEntries(
    Object.keys(perRun[0]).map((k) => {
      const values = perRun.map((f) => f[k]).filter((v) => v !== null);
      return [k, values.length ? median(values) : null];
    }),
  );
  const rows = kTargets.map((t) => {
    const value = figures[t.key];
    const met = t.met === null || value === null ? null : t.met(value, figures);
    return { figure: t.label, value, target: t.target, met };
  });
  return { figures, rows, perRun };
}

function printTable(doc) {
  const lines = [`the live page following ${cars} cars, median of ${doc.runs} run(s); ${opt.minutes} min per run:`];
  for (const row of doc.rows) {
    const value = row.value === null ? 'n/a' : row.value.toFixed(2);
    const verdict = row.met === null ? '' : row.met ? 'met' : 'MISSED';
    lines.push(`  ${row.figure.padEnd(52)} ${value.padStart(9)}   target ${row.target.padEnd(24)} ${verdict}`);
  }
  lines.push(`figures in ${opt.out} and ${opt.latest} ("desktop")`, '');
  process.stdout.write(lines.join('\n'));
}

// Puts `doc` under "desktop" in latest.json, keeping what other benchmarks wrote there.
function mergeLatest(doc) {
  let latest = {};
  try {
    latest = JSON.parse(readFileSync(opt.latest, 'utf8'));
  } catch {}
  latest.desktop = doc;
  mkdirSync(dirname(opt.latest), { recursive: true });
  writeFileSync(opt.latest, JSON.stringify(latest, null, 2) + '\n');
}

async function main() {
  for (const f of [join(opt.bin, 'stintra-desktop'), join(opt.bin, 'simfeed'), join(kRoot, 'tools/dev-cloud/dist/server.js')]) {
    if (!existsSync(f)) throw new Error(`${f} is missing: ./dev build release builds it`);
  }
  const runs = [];
  for (let run = 1; run <= Number(opt.runs); run++) runs.push(await runOnce(run));
  const { figures, rows, perRun } = report(runs);
  const doc = {
    cars,
    runs: runs.length,
    windows: Number(opt.windows),
    secondsPerWindow: Number(opt.seconds),
    minutes: Number(opt.minutes),
    chromiumFlags: process.env.QTWEBENGINE_CHROMIUM_FLAGS ?? '--no-sandbox --disable-gpu',
    load1: loadavg()[0],
    figures,
    rows,
    perRun,
    detail: runs,
  };
  mkdirSync(dirname(opt.out), { recursive: true });
  writeFileSync(opt.out, JSON.stringify(doc, null, 2) + '\n');
  mergeLatest(doc);
  printTable(doc);
}

process.on('SIGTERM', () => process.emit('SIGINT'));
process.on('SIGINT', () => {
  for (const child of running) child.kill('SIGTERM');
  process.exit(130);
});

main().catch(async (err) => {
  log(err instanceof Error ? err.stack ?? err.message : String(err));
  for (const child of running.reverse()) await stop(child);
  process.exitCode = 1;
});
