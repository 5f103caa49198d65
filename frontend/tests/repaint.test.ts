import type { Browser, CDPSession, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { FakeNative, SyntheticRace } from './fake_native';
import { appUrl, launch, screenshot, serveApp, signIn, skipReason, startCloud, type Cloud } from './harness';

// What the live page costs when nothing changes: a paused race must not repaint the window, and
// a hidden window must not read the local data at all.

const skip = skipReason();

/** Rendering updates of the page's main thread while `during` runs, from the browser's own timeline. */
async function renderingUpdates(cdp: CDPSession, during: () => Promise<void>): Promise<number> {
  const events: { name: string }[] = [];
  const collect = (e: { value: Record<string, unknown>[] }) => events.push(...(e.value as { name: string }[]));
  cdp.on('Tracing.dataCollected', collect);
  await cdp.send('Tracing.start', { categories: 'devtools.timeline', transferMode: 'ReportEvents' });
  await during();
  const complete = new Promise<void>((done) => cdp.once('Tracing.tracingComplete', () => done()));
  await cdp.send('Tracing.end');
  await complete;
  cdp.off('Tracing.dataCollected', collect);
  // One pre-paint per update of the page's rendering (a canvas redraw included).
  return events.filter((e) => e.name === 'PrePaint').length;
}

describe.skipIf(skip)('live page at rest', () => {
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

  async function livePage(race: SyntheticRace, opts: { clock?: boolean } = {}): Promise<{ page: Page; native: FakeNative }> {
    const native = new FakeNative();
    const tokens = await signIn(cloud);
    native.tokens = { at: tokens.at, rt: tokens.rt, ate: tokens.ate };
    native.user = tokens.user;
    native.prefs.streamingTarget = { kind: 'user', userId: tokens.user.id, userHandle: tokens.user.handle, organizationId: '', organizationSlug: '' };
    native.race = race;
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await native.attach(page);
    // The page's timers run on a clock the test can stop (it runs as usual until then).
    if (opts.clock) await page.clock.install();
    await page.goto(appUrl(app.url, '/u/devdriver/live', cloud));
    await expect.poll(() => page.locator('[data-origin]').getAttribute('data-origin'), { timeout: 15_000 }).toBe('local');
    await page.locator('tr[data-driver="1"]').click();
    await page.locator('.u-over').first().waitFor({ timeout: 15_000 });
    return { page, native };
  }

  /** Waits until the page has read positions `n` more times. */
  async function positionReads(native: FakeNative, n: number): Promise<void> {
    const from = native.count('LocalLiveService.GetPositions');
    await expect.poll(() => native.count('LocalLiveService.GetPositions') - from, { timeout: 15_000 }).toBeGreaterThanOrEqual(n);
  }

  it('repaints nothing while the race stands still, and repaints again when it moves', async () => {
    let frozenAt: number | null = null;
    const { page, native } = await livePage(new SyntheticRace({ cars: 32, clock: () => frozenAt ?? Date.now() }));
    const cdp = await page.context().newCDPSession(page);

    frozenAt = Date.now();
    // The first reads after the pause still bring the last movement, and the session's clock
    // (read once a second) its last second.
    const sessionReads = native.count('LocalLiveService.GetSessions');
    await positionReads(native, 2);
    await expect.poll(() => native.count('LocalLiveService.GetSessions') - sessionReads, { timeout: 15_000 }).toBeGreaterThanOrEqual(2);
    const tableReads = native.count('LocalLiveService.GetTable');
    const still = await renderingUpdates(cdp, () => positionReads(native, 10));
    expect(native.count('LocalLiveService.GetTable') - tableReads).toBeGreaterThanOrEqual(6);
    await screenshot(page, 'live-still');

    frozenAt = null;
    const moving = await renderingUpdates(cdp, () => positionReads(native, 10));
    // Every read of moving cars redraws the map; reads of the same data redraw nothing.
    expect(moving).toBeGreaterThanOrEqual(8);
    expect(still).toBeLessThanOrEqual(1);
    await page.close();
  }, 60_000);

  it('stops reading and following live events while hidden, and reads at once when shown', async () => {
    const { page, native } = await livePage(new SyntheticRace({ cars: 8 }), { clock: true });
    const setHidden = (hidden: boolean) =>
      page.evaluate((h) => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
        document.dispatchEvent(new Event('visibilitychange'));
      }, hidden);
    const followsLive = (names: unknown[]) => names.includes('local-live:positions');
    const lastFollow = () => native.calls.filter((c) => c.op === 'follow').at(-1)?.args ?? [];
    await expect.poll(() => followsLive(lastFollow()), { timeout: 15_000 }).toBe(true);

    await page.clock.pauseAt(Date.now() + 1000);
    await setHidden(true);
    await expect.poll(() => followsLive(lastFollow()), { timeout: 15_000 }).toBe(false);
    const hiddenAt = native.calls.length;
    // Ten seconds of the page's time, with the simulator signalling throughout.
    for (let i = 0; i < 40; i++) {
      native.emit('local-live:positions', {});
      native.emit('local-live:table', {});
      await page.clock.runFor(250);
    }
    await setHidden(false);
    await page.clock.resume();
    await positionReads(native, 1);

    const whileHidden = native.calls.slice(hiddenAt);
    const shownAt = whileHidden.findIndex((c) => c.op === 'follow' && followsLive(c.args));
    expect(shownAt).toBeGreaterThanOrEqual(0);
    expect(whileHidden.slice(0, shownAt).filter((c) => c.op.startsWith('LocalLiveService.'))).toEqual([]);
    await page.close();
  }, 60_000);
});
