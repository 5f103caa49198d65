// What the browser tests stand on: the app served as built, the development cloud, Debian's
// chromium driven by playwright-core, and a native side for the page.

import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type Page } from 'playwright-core';

export const kFrontend = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const kRoot = resolve(kFrontend, '..');
export const kBuild = join(kFrontend, 'build');
export const kCloudServer = join(kRoot, 'tools/dev-cloud/dist/server.js');
export const kChromium = process.env.STINTRA_CHROMIUM ?? '/usr/bin/chromium';
export const kScreenshots = join(kRoot, 'build/screenshots');

/** Why the browser tests cannot run here, or '' when they can. */
export function missingPrerequisite(): string {
  if (!existsSync(kChromium)) return `no browser at ${kChromium} (./dev setup installs chromium)`;
  if (!existsSync(join(kBuild, 'index.html'))) return 'the front-end is not built (npm run build)';
  if (!existsSync(kCloudServer)) return 'the dev cloud is not built (./dev build)';
  return '';
}

/** Under `./dev test` a missing prerequisite fails the run instead of skipping. */
export function skipReason(): string {
  const why = missingPrerequisite();
  if (why && process.env.STINTRA_BROWSER_TESTS === 'require') throw new Error(`browser tests cannot run: ${why}`);
  if (why) console.warn(`skipping browser tests: ${why}`);
  return why;
}

const kMime: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

/** The built app over HTTP on loopback, index.html for every route, as the desktop serves it. */
export async function serveApp(): Promise<{ url: string; close: () => Promise<void> }> {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    let file = normalize(join(kBuild, path));
    if (!file.startsWith(kBuild) || !existsSync(file) || statSync(file).isDirectory()) file = join(kBuild, 'index.html');
    res.writeHead(200, {
      'content-type': kMime[extname(file)] ?? 'application/octet-stream',
      'cache-control': file.includes('/_app/immutable/') ? 'public, max-age=31536000, immutable' : 'no-cache',
    });
    res.end(readFileSync(file));
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address() as AddressInfo;
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(() => r())) };
}

export interface Cloud {
  url: string;
  statusUrl: string;
  stop: () => Promise<void>;
}

/** The development cloud on free loopback ports. */
export async function startCloud(args: string[] = []): Promise<Cloud> {
  const child = spawn(process.execPath, [kCloudServer, '--port', '0', '--status-port', '0', ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stderr?.resume();
  const line = await firstLine(child, 20_000);
  const { port, statusPort } = JSON.parse(line) as { port: number; statusPort: number };
  return { url: `http://127.0.0.1:${port}`, statusUrl: `http://127.0.0.1:${statusPort}`, stop: () => stopProcess(child) };
}

export function firstLine(child: ChildProcess, timeoutMs: number): Promise<string> {
  return new Promise((resolveLine, reject) => {
    const timer = setTimeout(() => reject(new Error('no start-up line in time')), timeoutMs);
    const rl = createInterface({ input: child.stdout! });
    rl.once('line', (l) => {
      clearTimeout(timer);
      rl.close();
      child.stdout?.resume();
      resolveLine(l);
    });
    child.once('exit', (code) => reject(new Error(`exited with ${code} before its start-up line`)));
  });
}

export function stopProcess(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null) return Promise.resolve();
  return new Promise((r) => {
    child.once('exit', () => r());
    child.kill('SIGTERM');
  });
}

export interface Tokens {
  at: string;
  rt: string;
  ate: number;
  user: { id: string; handle: string; name: string };
}

/** Signs a seeded user in the way the desktop does: browser sign-in link, then code exchange. */
export async function signIn(cloud: Cloud, handle = ''): Promise<Tokens> {
  const login = await fetch(`${cloud.url}/auth/login/discord?desktop=1${handle ? `&user=${handle}` : ''}`, { redirect: 'manual' });
  const code = new URL(login.headers.get('location') ?? '').searchParams.get('code');
  const res = await fetch(`${cloud.url}/auth/desktop-exchange`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ code }),
  });
  if (!res.ok) throw new Error(`desktop-exchange: ${res.status}`);
  return (await res.json()) as Tokens;
}

export async function launch(): Promise<Browser> {
  return chromium.launch({ executablePath: kChromium, headless: true, args: ['--no-sandbox', '--disable-gpu'] });
}

/** The start URL with the page's settings in its query, all pointing at `cloud`. */
export function appUrl(app: string, path: string, cloud: Cloud, bridge = 'ws://127.0.0.1:1/?token=test'): string {
  const q = new URLSearchParams({
    PUBLIC_API_URL: cloud.url,
    PUBLIC_WEB_URL: cloud.url,
    PUBLIC_ADMIN_URL: `${cloud.url}/admin`,
    PUBLIC_APP_URL: app,
    bridge,
  });
  return `${app}${path}?${q}`;
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(kScreenshots, { recursive: true });
  await page.screenshot({ path: join(kScreenshots, `${name}.png`) });
}

// Races recorded through the real agent into the development cloud (tools/dev-cloud/scripts/
// seed.sh), for the pages over history: they need the built agent and emulator.
const kBin = process.env.STINTRA_BIN ?? join(kRoot, 'build/dev/bin');
const kSeed = join(kRoot, 'tools/dev-cloud/scripts/seed.sh');

/** Why tests over a recorded race cannot run here ('' when they can); `what` names them. */
export function recordedRaceSkip(what: string): string {
  const base = skipReason();
  if (base) return base;
  if (existsSync(join(kBin, 'stintra-agent')) && existsSync(join(kBin, 'simfeed'))) return '';
  const why = `stintra-agent and simfeed are not built in ${kBin}`;
  if (process.env.STINTRA_BROWSER_TESTS === 'require') throw new Error(`browser tests cannot run: ${why}`);
  console.warn(`skipping ${what}: ${why}`);
  return why;
}

/** Records an emulated race of `cars` cars and `laps` laps into the cloud data folder `data`. */
export function seedRecordedRace(data: string, cars: number, laps: number): Promise<void> {
  return new Promise((resolve, reject) => {
    const args = [kSeed, '--bin', kBin, '--data', data, '--cars', String(cars), '--laps', String(laps), '--time-scale', '30'];
    const child = spawn('bash', args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => (err += String(d)));
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`seed failed (${code}): ${err.slice(-2000)}`))));
  });
}
