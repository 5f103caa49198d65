import { spawn, type ChildProcess } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createConnection } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { appUrl, kRoot, launch, screenshot, serveApp, skipReason, startCloud, stopProcess, type Cloud } from './harness';

// The app against the real native services: `stintra-desktop --headless --bridge-ws` in a home
// folder of its own, the development cloud on the development profile's addresses, and an
// emulated simulator.

const kBin = process.env.STINTRA_BIN ?? join(kRoot, 'build/dev/bin');
const kDesktop = join(kBin, 'stintra-desktop');
const kSimfeed = join(kBin, 'simfeed');
const kProfilePorts = [8080, 8081, 8070, 8090];
// The development stand-in of the update program: notes what it is asked in update-program.log.
const kUpdateProgram = join(kRoot, 'tools/dev-cloud/scripts/update-program.sh');

function portBusy(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = createConnection({ port, host: '127.0.0.1' });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

function desktopSkip(): string {
  const base = skipReason();
  if (base) return base;
  if (existsSync(kDesktop) && existsSync(kSimfeed)) return '';
  const why = `stintra-desktop and simfeed are not built in ${kBin}`;
  if (process.env.STINTRA_BROWSER_TESTS === 'require') throw new Error(`browser tests cannot run: ${why}`);
  console.warn(`skipping desktop browser tests: ${why}`);
  return why;
}

function lineMatching(child: ChildProcess, pattern: RegExp, timeoutMs: number): Promise<RegExpMatchArray> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no line matching ${pattern} in time`)), timeoutMs);
    const rl = createInterface({ input: child.stdout! });
    rl.on('line', (line) => {
      const m = pattern.exec(line);
      if (!m) return;
      clearTimeout(timer);
      rl.close();
      child.stdout?.resume();
      resolve(m);
    });
  });
}

/** Calls a native operation from the page's side of the bridge, as the test's own client. */
async function nativeCall(page: Page, bridge: string, service: string, method: string, args: unknown[]): Promise<unknown> {
  return page.evaluate(
    ([url, service, method, args]) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(url as string);
        ws.onopen = () => ws.send(JSON.stringify({ type: 'call', id: 1, service, method, args }));
        ws.onmessage = (ev) => {
          const msg = JSON.parse(String(ev.data));
          if (msg.id !== 1) return;
          ws.close();
          if (msg.type === 'result') resolve(msg.result);
          else reject(new Error(msg.message));
        };
        ws.onerror = () => reject(new Error('bridge unreachable'));
      }),
    [bridge, service, method, args] as const,
  );
}

const skip = desktopSkip();

describe.skipIf(skip)('with the real native services', () => {
  let home: string;
  let cloud: Cloud;
  let app: { url: string; close: () => Promise<void> };
  let browser: Browser;
  let desktop: ChildProcess;
  let bridge = '';
  let sim: ChildProcess | null = null;
  let install = '';
  let updates = '';

  beforeAll(async () => {
    for (const port of kProfilePorts) {
      if (await portBusy(port)) throw new Error(`port ${port} is busy: the desktop test needs the development profile's addresses (stop ./dev cloud)`);
    }
    home = mkdtempSync(join(tmpdir(), 'stintra-desktop-home-'));
    install = join(home, 'rFactor 2');
    mkdirSync(join(install, 'Bin64/Plugins'), { recursive: true });
    mkdirSync(join(install, 'UserData/player'), { recursive: true });
    writeFileSync(join(install, 'Bin64/Plugins/rFactor2SharedMemoryMapPlugin64.dll'), 'not a real dll');
    // The install root of the update program, where downloaded packages go.
    updates = join(home, 'updates');
    mkdirSync(updates);
    copyFileSync(kUpdateProgram, join(updates, 'update-program'));
    chmodSync(join(updates, 'update-program'), 0o755);
    writeFileSync(join(install, 'UserData/player/CustomPluginVariables.JSON'), '{\n\t"rFactor2SharedMemoryMapPlugin64.dll":\n\t{\n\t\t" Enabled": 0\n\t}\n}');
    [cloud, app, browser] = await Promise.all([startCloud(['--port', '8080', '--status-port', '8081', '--api-port', '8070', '--web-port', '8090']), serveApp(), launch()]);
    const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_CACHE_HOME: join(home, '.cache'), XDG_DATA_HOME: join(home, '.local/share'), STINTRA_INSTANCE: `frontend-test-${process.pid}` };
    desktop = spawn(kDesktop, ['--headless', '--bridge-ws', '127.0.0.1:0', '--update-program', join(updates, 'update-program')], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    bridge = (await lineMatching(desktop, /bridge: (ws:\/\/\S+)/, 30_000))[1];
  }, 180_000);

  afterAll(async () => {
    if (sim) await stopProcess(sim);
    if (desktop) await stopProcess(desktop);
    await browser?.close();
    await app?.close();
    await cloud?.stop();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  async function open(path: string): Promise<Page> {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(appUrl(app.url, path, cloud, bridge));
    return page;
  }

  it('signs in, enables the plug-in in a temporary install from setup', async () => {
    const page = await open('/setup');
    // The sign-in the user starts from the page, finished by the link the web site hands back.
    await nativeCall(page, bridge, 'AuthService', 'BeginSignin', []);
    const login = await fetch(`${cloud.url}/auth/login/discord?desktop=1`, { redirect: 'manual' });
    const code = new URL(login.headers.get('location') ?? '').searchParams.get('code');
    await nativeCall(page, bridge, 'AuthService', 'HandleCallback', [code]);
    const prefs = (await nativeCall(page, bridge, 'ConfigService', 'Load', [])) as Record<string, unknown>;
    await nativeCall(page, bridge, 'ConfigService', 'Save', [{ ...prefs, installPaths: { rf2: install, lmu: '' }, lastScope: { kind: 'user', slug: '', handle: 'devdriver' } }]);
    await page.getByRole('button', { name: 'Check again' }).click();
    await page.getByText('Signed in').waitFor({ timeout: 15_000 });
    await page.getByRole('button', { name: 'Enable plugins' }).click();
    await page.locator('.pill.good', { hasText: 'Enabled' }).waitFor({ timeout: 15_000 });
    expect(readFileSync(join(install, 'UserData/player/CustomPluginVariables.JSON'), 'utf8')).toContain('" Enabled": 1');
    await screenshot(page, 'desktop-setup');
    await page.close();
  }, 60_000);

  it('shows the emulated race from local data, then cloud data once the simulator stops', async () => {
    sim = spawn(kSimfeed, ['rf2', '--cars', '12', '--laps', '30'], { stdio: ['ignore', 'pipe', 'ignore'] });
    await lineMatching(sim, /pid=\d+/, 20_000);
    const page = await open('/u/devdriver/live');
    await nativeCall(page, bridge, 'ConnectorService', 'Start', []);
    await expect.poll(() => page.locator('[data-origin]').getAttribute('data-origin'), { timeout: 60_000 }).toBe('local');
    await expect.poll(() => page.locator('tr[data-driver]').count(), { timeout: 15_000 }).toBe(12);
    await screenshot(page, 'desktop-live-local');
    // A selected driver's laps come from the local view too.
    const firstRow = page.locator('tr[data-driver]').first();
    const driverId = Number(await firstRow.getAttribute('data-driver'));
    await firstRow.click();
    await page.getByTestId('driver-laps').waitFor({ timeout: 15_000 });
    const local = (await nativeCall(page, bridge, 'LocalLiveService', 'GetSessions', [])) as { sessions: { serverName: string }[] };
    const laps = (await nativeCall(page, bridge, 'LocalLiveService', 'GetDriverLaps', [local.sessions[0].serverName, '', driverId])) as { laps: { lapNumber: number }[] | null };
    expect(laps).toHaveProperty('laps');
    await screenshot(page, 'desktop-live-local-laps');
    // The hand-over needs the cloud's copy of the race: a simulator stopped before its first
    // session snapshot was delivered leaves the cloud nothing to show.
    await expect
      .poll(async () => {
        const status = (await (await fetch(`${cloud.statusUrl}/status`)).json()) as { sessions?: Record<string, { snapshots?: number }> };
        return Object.values(status.sessions ?? {}).some((s) => (s.snapshots ?? 0) > 0);
      }, { timeout: 20_000 })
      .toBe(true);

    await stopProcess(sim);
    sim = null;
    // Silent for more than 15 s: the page hands over to the cloud's copy of the same race.
    await expect.poll(() => page.locator('[data-origin]').getAttribute('data-origin'), { timeout: 40_000 }).toBe('cloud');
    await screenshot(page, 'desktop-live-cloud');
    await page.close();
  }, 120_000);

  it('signing out from settings stops the connector first', async () => {
    const page = await open('/settings');
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('button', { name: 'Sign in via browser' }).waitFor({ timeout: 15_000 });
    const status = (await nativeCall(page, bridge, 'ConnectorService', 'Status', [])) as { state: string };
    expect(status.state).toBe('stopped');
    expect(await nativeCall(page, bridge, 'AuthService', 'IsSignedIn', [])).toBe(false);
    await page.close();
  }, 60_000);

  // Last: applying the update ends the desktop.
  it("offers the cloud's newer release and hands the verified package to the update program", async () => {
    const page = await open('/settings');
    // The development cloud's stable channel offers 0.2.0 to this 0.1.0 build: checked at start,
    // downloaded and verified, then offered.
    const prompt = page.getByRole('status').filter({ hasText: 'Restart to apply the downloaded update.' });
    await prompt.waitFor({ timeout: 30_000 });
    expect(await prompt.textContent()).toContain('0.2.0');
    await screenshot(page, 'desktop-update-offer');
    const exited = once(desktop, 'exit');
    await prompt.getByRole('button', { name: 'Restart', exact: true }).click();
    await exited;
    const log = readFileSync(join(updates, 'update-program.log'), 'utf8');
    expect(log).toMatch(/asked to: apply --package \S+\/StintraMonitorApp-0\.2\.0-full\.nupkg --rootDir \S+ --packageDir \S+ --waitPid \d+/);
    expect(existsSync(join(updates, 'packages', 'StintraMonitorApp-0.2.0-full.nupkg'))).toBe(true);
    await page.close();
  }, 60_000);
});
