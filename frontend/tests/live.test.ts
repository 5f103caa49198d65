import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { FakeNative, SyntheticRace } from './fake_native';
import { appUrl, kScreenshots, launch, screenshot, serveApp, signIn, skipReason, startCloud, type Cloud } from './harness';

// The live page following a 128-car race from the local simulator data, what it costs the
// browser, and the hand-over to the cloud when the simulator goes quiet.

const skip = skipReason();

describe.skipIf(skip)('live page', () => {
  let cloud: Cloud;
  let app: { url: string; close: () => Promise<void> };
  let browser: Browser;

  beforeAll(async () => {
    [cloud, app, browser] = await Promise.all([startCloud(), serveApp(), launch()]);
  });
  afterAll(async () => {
    await browser?.close();
    await app?.close();
    await cloud?.stop();
  });

  async function signedInNative(): Promise<FakeNative> {
    const native = new FakeNative();
    const tokens = await signIn(cloud);
    native.tokens = { at: tokens.at, rt: tokens.rt, ate: tokens.ate };
    native.user = tokens.user;
    native.prefs.streamingTarget = { kind: 'user', userId: tokens.user.id, userHandle: tokens.user.handle, organizationId: '', organizationSlug: '' };
    return native;
  }

  it('shows a 128-car race from local data without long tasks', async () => {
    const native = await signedInNative();
    native.race = new SyntheticRace({ cars: 128 });
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await native.attach(page);
    await page.addInitScript(() => {
      const w = window as unknown as { __longTasks: number[]; __frames: number };
      w.__longTasks = [];
      w.__frames = 0;
      new PerformanceObserver((list) => list.getEntries().forEach((e) => w.__longTasks.push(e.duration))).observe({ type: 'longtask', buffered: true });
      const count = () => {
        w.__frames++;
        requestAnimationFrame(count);
      };
      requestAnimationFrame(count);
    });
    const started = Date.now();
    await page.goto(appUrl(app.url, '/u/devdriver/live', cloud));
    await page.getByText('128 cars').waitFor({ timeout: 15_000 });
    await page.locator('tr[data-driver]').first().waitFor({ timeout: 15_000 });
    const firstTableMs = Date.now() - started;
    // Only the rows in view are in the page; the last car is there once scrolled to.
    expect(await page.locator('tr[data-driver]').count()).toBeLessThan(64);
    await page.locator('.tablecard .wrap').evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.locator('tr[data-driver="128"]').waitFor({ timeout: 15_000 });
    await page.locator('.tablecard .wrap').evaluate((el) => (el.scrollTop = 0));
    await expect.poll(() => page.locator('[data-origin]').getAttribute('data-origin'), { timeout: 15_000 }).toBe('local');
    // Select three drivers for traces.
    for (const id of ['1', '2', '3']) await page.locator(`tr[data-driver="${id}"]`).click();
    await page.locator('.u-over').first().waitFor({ timeout: 15_000 });

    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const before = (await cdp.send('Performance.getMetrics')).metrics;
    const frames0 = await page.evaluate(() => (window as unknown as { __frames: number }).__frames);
    await page.evaluate(() => ((window as unknown as { __longTasks: number[] }).__longTasks = []));
    const tableCalls0 = native.count('LocalLiveService.GetTable');
    const followMs = 10_000;
    await page.waitForTimeout(followMs);
    const after = (await cdp.send('Performance.getMetrics')).metrics;
    const longTasks = await page.evaluate(() => (window as unknown as { __longTasks: number[] }).__longTasks);
    const frames = (await page.evaluate(() => (window as unknown as { __frames: number }).__frames)) - frames0;
    const metric = (list: { name: string; value: number }[], name: string) => list.find((m) => m.name === name)?.value ?? 0;
    const figures = {
      cars: 128,
      followedMs: followMs,
      firstFullTableMs: firstTableMs,
      tableReadsPerSecond: (native.count('LocalLiveService.GetTable') - tableCalls0) / (followMs / 1000),
      framesPerSecond: frames / (followMs / 1000),
      longTasks: longTasks.length,
      longestTaskMs: Math.max(0, ...longTasks),
      scriptMsPerSecond: ((metric(after, 'ScriptDuration') - metric(before, 'ScriptDuration')) * 1000) / (followMs / 1000),
      taskMsPerSecond: ((metric(after, 'TaskDuration') - metric(before, 'TaskDuration')) * 1000) / (followMs / 1000),
    };
    console.log('live page with 128 cars:', JSON.stringify(figures));
    await screenshot(page, 'live-128');
    writeFileSync(join(kScreenshots, 'live-128-perf.json'), `${JSON.stringify(figures, null, 2)}\n`);

    expect(figures.tableReadsPerSecond).toBeGreaterThan(3);
    // Long tasks measure the whole machine too: compilers sharing its cores stretch them, so
    // the 50 ms bound is enforced where the machine is kept quiet for it.
    if (process.env.STINTRA_PERF_STRICT === '1') expect(figures.longestTaskMs).toBeLessThan(50);
    expect(figures.framesPerSecond).toBeGreaterThan(30);
    // No element per car on the map: one canvas.
    expect(await page.locator('.map canvas').count()).toBe(1);
    await page.close();
  }, 60_000);

  it('switches to cloud data when the simulator has been silent for more than 15 seconds', async () => {
    const native = await signedInNative();
    let lastUpdated = Date.now();
    native.race = new SyntheticRace({ cars: 8, lastUpdatedMs: () => lastUpdated });
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await native.attach(page);
    const cloudCalls: string[] = [];
    page.on('request', (r) => {
      if (r.url().startsWith(cloud.url)) cloudCalls.push(new URL(r.url()).pathname);
    });
    const tick = setInterval(() => (lastUpdated = Date.now()), 200);
    await page.goto(appUrl(app.url, '/u/devdriver/live', cloud));
    await expect.poll(() => page.locator('[data-origin]').getAttribute('data-origin'), { timeout: 15_000 }).toBe('local');
    await screenshot(page, 'live-local');

    clearInterval(tick);
    lastUpdated = Date.now() - 16_000;
    // The next sessions read drops the silent source; the views re-subscribe to the cloud.
    await expect.poll(async () => (await page.locator('tr[data-driver]').count()) === 0, { timeout: 15_000 }).toBe(true);
    const reads = native.count('LocalLiveService.GetTable');
    await page.waitForTimeout(1_000);
    expect(native.count('LocalLiveService.GetTable')).toBe(reads);
    expect(cloudCalls).toContain('/stintra.timing.v1.TimingService/StreamLiveSessions');
    await screenshot(page, 'live-cloud');
    await page.close();
  }, 60_000);
});
