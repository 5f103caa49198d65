import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { FakeNative, SyntheticRace } from './fake_native';
import { appUrl, launch, screenshot, serveApp, signIn, skipReason, startCloud, type Cloud } from './harness';

// The window with the cloud gone: a simulator streaming on this PC is still shown in full, from
// the start page on.

const skip = skipReason();

describe.skipIf(skip)('offline', () => {
  let cloud: Cloud;
  let app: { url: string; close: () => Promise<void> };
  let browser: Browser;
  let native: FakeNative;

  beforeAll(async () => {
    [cloud, app, browser] = await Promise.all([startCloud(), serveApp(), launch()]);
    // Signed in while the cloud was up; then it goes away.
    const tokens = await signIn(cloud);
    await cloud.stop();
    native = new FakeNative();
    native.tokens = { at: tokens.at, rt: tokens.rt, ate: tokens.ate };
    native.user = tokens.user;
    native.prefs.streamingTarget = { kind: 'user', userId: tokens.user.id, userHandle: tokens.user.handle, organizationId: '', organizationSlug: '' };
  });
  afterAll(async () => {
    await browser?.close();
    await app?.close();
  });

  it('opens the local live page from the start page and shows the race, the map and traces', async () => {
    native.race = new SyntheticRace({ cars: 12 });
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await native.attach(page);
    const cloudFailures: string[] = [];
    page.on('requestfailed', (r) => r.url().startsWith(cloud.url) && cloudFailures.push(new URL(r.url()).pathname));
    await page.goto(appUrl(app.url, '/', cloud));
    const handle = native.user.handle;
    await page.waitForURL((u) => u.pathname === `/u/${handle}/live`, { timeout: 15_000 });
    await page.locator('tr[data-driver]').first().waitFor({ timeout: 15_000 });
    expect(await page.locator('tr[data-driver]').count()).toBe(12);
    await expect.poll(() => page.locator('[data-connection]').getAttribute('data-connection'), { timeout: 15_000 }).toBe('local');
    await page.locator('tr[data-driver="1"]').click();
    await page.locator('.tracecard canvas').first().waitFor({ timeout: 15_000 });
    await page.locator('.map canvas').waitFor();
    // The cloud was asked and did not answer: the page does not depend on it.
    expect(cloudFailures.length).toBeGreaterThan(0);
    expect(await page.locator('.state.error').count()).toBe(0);
    await screenshot(page, 'offline-live');

    // The scope switcher still offers the user's own space, from this PC's sign-in.
    await page.getByRole('button', { name: /Driver/ }).click();
    await page.getByRole('option', { name: /Your personal driver space/ }).waitFor({ timeout: 5_000 });
    await page.close();
  }, 60_000);

  it('starts at Discover when no simulator streams', async () => {
    native.race = null;
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await native.attach(page);
    await page.goto(appUrl(app.url, '/', cloud));
    await page.waitForURL((u) => u.pathname === '/discover', { timeout: 15_000 });
    await page.close();
  }, 30_000);
});
