import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { FakeNative } from './fake_native';
import { appUrl, launch, screenshot, serveApp, signIn, skipReason, startCloud, type Cloud } from './harness';

// The app's own flows against the development cloud: where it starts, signing out, setup, the
// token refresh nobody should notice, and every page rendering its states.

const skip = skipReason();

describe.skipIf(skip)('app pages', () => {
  let cloud: Cloud;
  let app: { url: string; close: () => Promise<void> };
  let browser: Browser;

  beforeAll(async () => {
    // Access tokens expire after two seconds, so the refresh path is exercised for real.
    [cloud, app, browser] = await Promise.all([startCloud(['--token-ttl', '2']), serveApp(), launch()]);
  });
  afterAll(async () => {
    await browser?.close();
    await app?.close();
    await cloud?.stop();
  });

  async function open(native: FakeNative, path: string): Promise<Page> {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await native.attach(page);
    await page.goto(appUrl(app.url, path, cloud));
    return page;
  }

  async function signedIn(native = new FakeNative()): Promise<FakeNative> {
    const tokens = await signIn(cloud);
    native.tokens = { at: tokens.at, rt: tokens.rt, ate: tokens.ate };
    native.user = tokens.user;
    return native;
  }

  it.each([
    { name: 'an organisation the user belongs to', last: { kind: 'org', slug: 'dev-club', handle: '' }, want: '/o/dev-club/live' },
    { name: 'an organisation the user is not in', last: { kind: 'org', slug: 'closed-paddock', handle: '' }, want: '/u/devdriver/sessions' },
    { name: 'the global scope', last: { kind: 'global', slug: '', handle: '' }, want: '/g/leaderboards' },
  ])('starts a signed-in user at the right page: $name', async ({ last, want }) => {
    const native = await signedIn();
    native.prefs.lastScope = last;
    const page = await open(native, '/');
    await page.waitForURL((u) => u.pathname === want, { timeout: 15_000 });
    await page.close();
  });

  it('starts a signed-out user at Discover', async () => {
    const page = await open(new FakeNative(), '/');
    await page.waitForURL((u) => u.pathname === '/discover', { timeout: 15_000 });
    await page.getByRole('heading', { name: 'Discover' }).waitFor();
    await screenshot(page, 'discover');
    await page.close();
  });

  it('refreshes an expired access token without the user noticing', async () => {
    const native = await signedIn();
    const oldToken = native.tokens.at;
    await new Promise((r) => setTimeout(r, 2_500));
    const page = await open(native, '/u/devdriver/sessions');
    await page.getByRole('heading', { name: 'Sessions' }).waitFor();
    await expect.poll(() => native.count('TokenStoreService.SetTokens'), { timeout: 15_000 }).toBeGreaterThan(0);
    expect(native.tokens.at).not.toBe(oldToken);
    await page.locator('.state.error').waitFor({ state: 'detached', timeout: 5_000 }).catch(() => {});
    expect(await page.locator('.state.error').count()).toBe(0);
    expect(new URL(page.url()).pathname).toBe('/u/devdriver/sessions');
    expect(native.count('TokenStoreService.Clear')).toBe(0);
    await screenshot(page, 'sessions');
    await page.close();
  });

  it('signs out of the front-end when the refresh is refused', async () => {
    const native = await signedIn();
    native.tokens = { ...native.tokens, at: 'expired-token', rt: 'unknown-refresh-token' };
    const page = await open(native, '/u/devdriver/sessions');
    await page.waitForURL((u) => u.pathname === '/settings', { timeout: 15_000 });
    expect(native.count('TokenStoreService.Clear')).toBe(1);
    await page.close();
  });

  it('stops the connector before signing out, and stays signed in when it cannot', async () => {
    const native = await signedIn();
    native.handle('ConnectorService.Stop', () => {
      throw new Error('connector busy');
    });
    const page = await open(native, '/settings');
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('alert').filter({ hasText: 'connector busy' }).waitFor();
    expect(native.count('AuthService.SignOut')).toBe(0);
    await screenshot(page, 'settings');

    native.handle('ConnectorService.Stop', () => ({ ...native.connector, state: 'stopped' }));
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('button', { name: 'Sign in via browser' }).waitFor();
    const ops = native.calls.map((c) => c.op);
    const stopAt = ops.lastIndexOf('ConnectorService.Stop');
    expect(stopAt).toBeGreaterThan(-1);
    expect(ops.indexOf('AuthService.SignOut')).toBeGreaterThan(stopAt);
    await page.close();
  });

  it('setup mints a device key and enables the plug-in where it is installed but off', async () => {
    const native = await signedIn();
    native.handle('TokenStoreService.HasDeviceAPIKey', () => native.count('AuthService.MintDesktopApiKey') > 0);
    const install = {
      sim: 'rf2', install_path: '/games/rFactor 2', plugin_present: true, plugin_version: '3.7.15.1', plugin_enabled: false,
      plugin_subdir: 'Bin64/Plugins', plugin_file: 'rFactor2SharedMemoryMapPlugin64.dll', download_url: 'https://example.test/plugin',
      needs_install: false, needs_enable: true, sim_running: false,
    };
    native.handle('SimInstallerService.DetectAll', () => [install]);
    native.handle('SimInstallerService.Enable', ([sim, path]) => {
      expect([sim, path]).toEqual(['rf2', '/games/rFactor 2']);
      install.plugin_enabled = true;
      install.needs_enable = false;
      return null;
    });
    const page = await open(native, '/setup');
    await page.getByRole('heading', { name: 'Telemetry setup' }).waitFor();
    await page.getByText('Ready').waitFor();
    expect(native.count('AuthService.MintDesktopApiKey')).toBe(1);
    expect(await page.locator('nav[aria-label="Main"]').count()).toBe(0);
    await page.getByRole('button', { name: 'Enable plugins' }).click();
    await page.locator('.pill.good', { hasText: 'Enabled' }).waitFor();
    expect(native.count('SimInstallerService.DetectAll')).toBe(2);
    await screenshot(page, 'setup');
    await page.close();
  });

  it('setup leaves a held device key alone and mints a new one only when asked', async () => {
    const native = await signedIn();
    const page = await open(native, '/setup');
    await page.getByText('Ready').waitFor();
    expect(native.count('AuthService.MintDesktopApiKey')).toBe(0);
    await page.getByRole('button', { name: 'New device key' }).click();
    await expect.poll(() => native.count('AuthService.MintDesktopApiKey')).toBe(1);
    await page.close();
  });

  it('sims offers the plug-in only to a simulator that needs it', async () => {
    const native = await signedIn();
    const row = {
      plugin_present: false, plugin_version: '', plugin_enabled: false, plugin_file: 'rFactor2SharedMemoryMapPlugin64.dll',
      download_url: 'https://example.test/plugin', sim_running: false,
    };
    native.handle('SimInstallerService.DetectAll', () => [
      { ...row, sim: 'lmu', install_path: '/games/LMU', plugin_subdir: 'Plugins', needs_install: false, needs_enable: false,
        sim_running: true, interface: 'LMU shared memory', plugin_needed: false },
      { ...row, sim: 'rf2', install_path: '/games/rFactor 2', plugin_subdir: 'Bin64/Plugins', needs_install: true,
        needs_enable: true, interface: 'rF2 plug-in', plugin_needed: true },
    ]);
    const page = await open(native, '/agent/sims');
    const lmu = page.locator('article.install', { hasText: 'Le Mans Ultimate' });
    const rf2 = page.locator('article.install', { hasText: 'rFactor 2' });
    await lmu.getByText('No plug-in needed').waitFor();
    await lmu.getByText('Reads LMU shared memory').waitFor();
    expect(await lmu.getByRole('button').count()).toBe(0);
    expect(await lmu.getByText('Plugin missing').count()).toBe(0);
    await rf2.getByText('Plugin missing').waitFor();
    await rf2.getByRole('button', { name: 'Download' }).waitFor();
    await page.close();
  });

  it('sims takes an install folder by hand, detects again with it, and leads to setup', async () => {
    const native = await signedIn();
    native.handle('SimInstallerService.DetectAll', () =>
      native.prefs.installPaths.rf2
        ? [{ sim: 'rf2', install_path: native.prefs.installPaths.rf2, plugin_present: true, plugin_version: '3.7.15.1', plugin_enabled: false,
            plugin_subdir: 'Bin64/Plugins', plugin_file: 'rFactor2SharedMemoryMapPlugin64.dll', download_url: '', needs_install: false,
            needs_enable: true, sim_running: false, interface: 'rF2 plug-in', plugin_needed: true }]
        : [],
    );
    const page = await open(native, '/agent/sims');
    await page.getByText('No rFactor 2 or Le Mans Ultimate install found on this PC.').waitFor();
    const form = page.getByRole('form', { name: 'Install folder' });
    await form.getByRole('combobox', { name: 'Simulator' }).selectOption('rf2');
    await form.getByRole('textbox', { name: 'Install folder path' }).fill('  D:\\Games\\rFactor 2  ');
    await form.getByRole('button', { name: 'Set folder' }).click();
    const rf2 = page.locator('article.install', { hasText: 'rFactor 2' });
    await rf2.getByText('D:\\Games\\rFactor 2').waitFor();
    const ops = native.calls.map((c) => c.op);
    const set = ops.lastIndexOf('SimInstallerService.SetInstallPath');
    expect(native.calls[set].args).toEqual(['rf2', 'D:\\Games\\rFactor 2']);
    expect(ops.slice(set + 1)).toContain('SimInstallerService.DetectAll');
    await screenshot(page, 'sims-install-folder');

    // "Change folder" brings the install's folder into the form.
    await form.getByRole('combobox', { name: 'Simulator' }).selectOption('lmu');
    await rf2.getByRole('button', { name: 'Change folder' }).click();
    expect(await form.getByRole('textbox', { name: 'Install folder path' }).inputValue()).toBe('D:\\Games\\rFactor 2');

    await page.getByRole('link', { name: 'Telemetry setup' }).click();
    await page.waitForURL((u) => u.pathname === '/setup', { timeout: 15_000 });
    await page.close();
  });

  it('settings leads to telemetry setup', async () => {
    const page = await open(await signedIn(), '/settings');
    await page.getByRole('link', { name: 'Telemetry setup' }).click();
    await page.waitForURL((u) => u.pathname === '/setup', { timeout: 15_000 });
    await page.getByRole('heading', { name: 'Telemetry setup' }).waitFor();
    await page.close();
  });

  it('a refused sign-in link says why until the next sign-in begins', async () => {
    const native = new FakeNative();
    const page = await open(native, '/settings');
    await page.getByRole('button', { name: 'Sign in via browser' }).waitFor();
    const alert = page.getByRole('alert').filter({ hasText: 'This sign-in link has expired. Sign in again.' });
    // Sent until the page, once it follows the event, shows it.
    await expect
      .poll(async () => {
        native.emit('auth:signin-failed', { message: 'This sign-in link has expired. Sign in again.' });
        return alert.count();
      }, { timeout: 15_000 })
      .toBe(1);
    await screenshot(page, 'settings-signin-expired');
    await page.getByRole('button', { name: 'Sign in via browser' }).click();
    await alert.waitFor({ state: 'detached' });
    await page.close();
  });

  it('setup asks a signed-out user to sign in', async () => {
    const page = await open(new FakeNative(), '/setup');
    await page.getByText('Sign in to create a device key for this PC.').waitFor();
    await page.getByText('Browser sign-in required').waitFor();
    await page.getByText('Created after sign-in').waitFor();
    await page.close();
  });

  it('"/g/live" lands on the global leaderboards', async () => {
    const page = await open(await signedIn(), '/g/live');
    await page.waitForURL((u) => u.pathname === '/g/leaderboards', { timeout: 15_000 });
    await page.getByRole('heading', { name: 'Leaderboards' }).waitFor();
    await screenshot(page, 'leaderboards');
    await page.close();
  });

  it.each([
    ['/g/drivers', 'Drivers', 'drivers'],
    ['/g/orgs', 'Organisations', 'orgs'],
    ['/u/devdriver/laps', 'Laps', 'laps'],
    ['/u/devdriver/compare', 'Compare', 'compare'],
    ['/agent/sims', 'Sims', 'sims'],
  ])('%s renders', async (path, heading, shot) => {
    const page = await open(await signedIn(), path);
    await page.getByRole('heading', { name: heading, exact: true }).waitFor();
    await page.locator('[aria-busy="true"]').first().waitFor({ state: 'detached', timeout: 10_000 }).catch(() => {});
    expect(await page.locator('.state.error').count()).toBe(0);
    await screenshot(page, shot);
    await page.close();
  });

  it('loads the shell quickly, with no charting code before a chart is shown', async () => {
    const native = await signedIn();
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await native.attach(page);
    const scripts: string[] = [];
    page.on('response', async (r) => {
      if (r.url().endsWith('.js')) scripts.push(await r.text().catch(() => ''));
    });
    const started = Date.now();
    await page.goto(appUrl(app.url, '/settings', cloud));
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    const shellMs = Date.now() - started;
    const timing = await page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0] as PerformanceNavigationTiming;
      return { domContentLoaded: nav.domContentLoadedEventEnd, load: nav.loadEventEnd };
    });
    console.log('initial load:', JSON.stringify({ shellVisibleMs: shellMs, ...timing, scripts: scripts.length }));
    expect(scripts.length).toBeGreaterThan(0);
    expect(scripts.some((text) => text.includes('u-over'))).toBe(false);
    expect(shellMs).toBeLessThan(5_000);
    await page.close();
  });

  it('the scope switcher is driven by the keyboard', async () => {
    const page = await open(await signedIn(), '/u/devdriver/sessions');
    await page.getByRole('heading', { name: 'Sessions' }).waitFor();
    // The switcher lists the organisations once the user's are loaded.
    await page.getByRole('button', { name: /Driver/ }).click();
    const search = page.getByRole('textbox', { name: 'Search scopes' });
    await search.fill('night');
    await page.getByRole('option', { name: /Night League/ }).waitFor({ timeout: 15_000 });
    await search.press('Enter');
    await page.waitForURL((u) => u.pathname === '/o/night-league/sessions', { timeout: 15_000 });
    await page.close();
  });
});
