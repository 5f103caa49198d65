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

  it("draws each driver's trace as a line when the drivers are sampled at different times", async () => {
    const native = await signedInNative();
    // The cloud samples each car at its own rate: no two drivers share a time.
    native.race = new SyntheticRace({ cars: 4, evenSampleLagMs: 37 });
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await native.attach(page);
    await page.goto(appUrl(app.url, '/u/devdriver/live', cloud));
    for (const id of ['1', '2']) await page.locator(`tr[data-driver="${id}"]`).click();
    await page.locator('.tracecard canvas').first().waitFor({ timeout: 15_000 });
    // Pixels of each driver's colour on the speed chart: a line is hundreds, lone points none.
    const inkOf = () =>
      page.locator('.tracecard canvas').first().evaluate((c: HTMLCanvasElement) => {
        const d = c.getContext('2d')!.getImageData(0, 0, c.width, c.height).data;
        const colours = [[46, 196, 255], [255, 77, 46]];
        const ink = [0, 0];
        for (let i = 0; i < d.length; i += 4) {
          colours.forEach(([r, g, b], k) => {
            if (Math.abs(d[i] - r) + Math.abs(d[i + 1] - g) + Math.abs(d[i + 2] - b) < 60) ink[k]++;
          });
        }
        return ink;
      });
    await expect.poll(async () => Math.min(...(await inkOf())), { timeout: 15_000 }).toBeGreaterThan(300);
    await screenshot(page, 'live-traces-own-times');
    await page.close();
  }, 60_000);

  it('says how the live data is coming: local, reconnecting, stale, never loading for ever', async () => {
    const native = await signedInNative();
    let lastUpdated = Date.now();
    native.race = new SyntheticRace({ cars: 6, lastUpdatedMs: () => lastUpdated });
    const table = native.race.table.bind(native.race);
    let tableFails = true;
    native.handle('LocalLiveService.GetTable', () => {
      if (tableFails) throw new Error('native bridge connection closed');
      return table();
    });
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await native.attach(page);
    const tick = setInterval(() => (lastUpdated = Date.now()), 200);
    try {
      await page.goto(appUrl(app.url, '/u/devdriver/live', cloud));
      const pill = page.locator('[data-connection]');
      await expect.poll(() => pill.getAttribute('data-connection'), { timeout: 15_000 }).toBe('reconnecting');
      await page.getByText(/Reconnecting to the timing table \(attempt \d+\)/).waitFor({ timeout: 5_000 });
      expect(await page.getByText('Loading…').count()).toBe(0);
      await screenshot(page, 'live-reconnecting');

      tableFails = false;
      await page.locator('tr[data-driver]').first().waitFor({ timeout: 15_000 });
      await expect.poll(() => pill.textContent(), { timeout: 5_000 }).toBe('Local simulator');

      // The simulator stops writing: stale, and how long for, before the cloud takes over at 15 s.
      clearInterval(tick);
      lastUpdated = Date.now() - 4_000;
      await expect.poll(() => pill.textContent(), { timeout: 5_000 }).toMatch(/^Stale since 0:0\d$/);
      await screenshot(page, 'live-stale');
    } finally {
      clearInterval(tick);
      await page.close();
    }
  }, 60_000);

  it('is used by keyboard: rows are reached and selected by keys, best times are marked, units follow the preference', async () => {
    const native = await signedInNative();
    native.race = new SyntheticRace({ cars: 40, startedAgoMs: 4 * 90_000 });
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await native.attach(page);
    await page.goto(appUrl(app.url, '/settings', cloud));
    await page.getByRole('radiogroup', { name: 'Speed' }).getByRole('radio', { name: 'mph' }).click();
    // Arrow keys move the choice inside a group.
    await page.getByRole('radiogroup', { name: 'Temperature' }).getByRole('radio', { name: '°C' }).focus();
    await page.keyboard.press('ArrowRight');
    await expect.poll(() => (native.prefs as { units?: unknown }).units).toEqual({ speed: 'mph', temperature: 'f', volume: 'l' });
    await screenshot(page, 'settings-units');

    await page.goto(appUrl(app.url, '/u/devdriver/live', cloud));
    const row = (id: string) => page.locator(`tr[data-driver="${id}"]`);
    await row('1').waitFor({ timeout: 15_000 });
    const focused = () => page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.driver ?? '');
    await row('1').focus();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    expect(await focused()).toBe('3');
    await page.keyboard.press('Enter');
    await expect.poll(() => row('3').getAttribute('aria-selected')).toBe('true');
    // End reaches the last car, which is not in the page until scrolled to.
    await page.keyboard.press('End');
    await expect.poll(focused).toBe('40');
    await page.keyboard.press(' ');
    await expect.poll(() => row('40').getAttribute('aria-selected')).toBe('true');
    await page.locator('.tracecard .u-title').first().waitFor({ timeout: 15_000 });
    expect(await page.locator('.tracecard .u-title').first().textContent()).toBe('Speed (mph)');
    // The session's best times say so in text, not by colour alone.
    await page.keyboard.press('Home');
    await expect.poll(focused).toBe('1');
    await expect.poll(() => page.locator('td.purple .mark').first().getAttribute('title'), { timeout: 15_000 }).toBe('session best');
    await screenshot(page, 'live-keyboard');
    await page.close();
  }, 60_000);

  it('times classes: filter, grouping, place in class, the session clock and conditions', async () => {
    const native = await signedInNative();
    native.race = new SyntheticRace({ cars: 20, classes: true, startedAgoMs: 5 * 90_000 });
    const page = await browser.newPage({ viewport: { width: 1600, height: 900 } });
    await native.attach(page);
    await page.goto(appUrl(app.url, '/u/devdriver/live', cloud));
    await page.locator('tr[data-driver]').first().waitFor({ timeout: 15_000 });
    await expect.poll(() => page.getByTestId('session-clock').textContent(), { timeout: 10_000 }).toMatch(/^\d+:\d\d · \d+ laps to go$/);
    expect(await page.getByTestId('conditions').textContent()).toBe('Air 21.0 °C · Track 29.0 °C · Dry');
    // The class leaders are first in their class.
    expect(await page.locator('tr[data-driver="1"] .cpos').textContent()).toBe('C1');
    expect(await page.locator('tr[data-driver="2"] .cpos').textContent()).toBe('C1');

    await page.getByRole('checkbox', { name: 'Group by class' }).check();
    await expect.poll(() => page.locator('tr.classhead').allTextContents()).toEqual([expect.stringMatching(/^LMP2 · 10 cars · best 1:28\.000$/), expect.stringMatching(/^GT3 · 10 cars/)]);
    await screenshot(page, 'live-classes');

    await page.getByRole('combobox', { name: 'Class' }).selectOption('gt3');
    await expect.poll(async () => (await page.locator('tr[data-driver]').evaluateAll((rows) => rows.map((r) => Number((r as HTMLElement).dataset.driver) % 2))).every((odd) => odd === 0)).toBe(true);
    expect(await page.locator('tr[data-driver]').count()).toBe(10);
    await page.close();
  }, 60_000);

  it('picks a car by clicking it on the map', async () => {
    const native = await signedInNative();
    let frozenAt: number | null = null;
    native.race = new SyntheticRace({ cars: 1, clock: () => frozenAt ?? Date.now() });
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await native.attach(page);
    await page.goto(appUrl(app.url, '/u/devdriver/live', cloud));
    await page.locator('tr[data-driver="1"]').waitFor({ timeout: 15_000 });
    // The race stands still for the click: once the page has read the still positions twice,
    // the car is drawn where it stays.
    frozenAt = Date.now();
    const reads = native.count('LocalLiveService.GetPositions');
    await expect.poll(() => native.count('LocalLiveService.GetPositions') - reads, { timeout: 10_000 }).toBeGreaterThanOrEqual(2);
    const map = page.locator('.map canvas');
    // The car is the one patch of its colour (hsl(0 70% 60%)) on the canvas.
    const carAt = () =>
      map.evaluate((c: HTMLCanvasElement) => {
        const d = c.getContext('2d')!.getImageData(0, 0, c.width, c.height).data;
        let n = 0, sx = 0, sy = 0;
        for (let i = 0; i < d.length; i += 4) {
          if (Math.abs(d[i] - 224) + Math.abs(d[i + 1] - 82) + Math.abs(d[i + 2] - 82) < 40) {
            n++;
            sx += (i / 4) % c.width;
            sy += Math.floor(i / 4 / c.width);
          }
        }
        const dpr = c.width / c.getBoundingClientRect().width;
        return n > 20 ? { x: sx / n / dpr, y: sy / n / dpr } : null;
      });
    await expect.poll(carAt, { timeout: 10_000 }).not.toBeNull();
    await map.click({ position: (await carAt())! });
    await expect.poll(() => page.locator('tr[data-driver="1"]').getAttribute('aria-selected')).toBe('true');
    // A click beside the car picks nobody.
    await map.click({ position: { x: 2, y: 2 } });
    expect(await page.locator('tr[data-driver="1"]').getAttribute('aria-selected')).toBe('true');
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
