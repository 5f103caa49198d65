import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { FakeNative, SyntheticRace } from './fake_native';
import { appUrl, launch, recordedRaceSkip, screenshot, seedRecordedRace, serveApp, signIn, skipReason, startCloud, type Cloud } from './harness';

// Comparing laps from anywhere: laps of the running session held by the simulator side, and
// best laps, theoretical bests and session laps of races streamed through the real agent into
// the development cloud; the cursor moves every chart and both cars on the map; comparisons are
// saved and come back with their laps, channels and track.


/** Samples of two cars over four 4-second laps of an oval, at 25 Hz, with the sector number stepping twice a lap. */
function lappingHistory() {
  const lapMs = 4000;
  const out: Record<string, unknown>[] = [];
  let seq = 0;
  for (let t = 0; t < 4 * lapMs; t += 40) {
    for (const id of [1, 2]) {
      // Car 2 is slower through the second half of the lap.
      const into = (t % lapMs) / lapMs;
      const f = id === 2 && into > 0.5 ? into - 0.04 * Math.sin((into - 0.5) * Math.PI * 2) : into;
      const a = f * Math.PI * 2;
      out.push({
        seq: ++seq,
        timeMs: 1_700_000_000_000 + t,
        driverId: id,
        position: { x: Math.cos(a) * 300, y: 0, z: Math.sin(a) * 180 },
        localVelocity: { x: 0, y: 0, z: 60 - 20 * Math.abs(Math.sin(a * 2)) },
        localAcceleration: { x: 0, y: 0, z: 0 },
        throttle: Math.sin(a * 2) > 0 ? 1 : 0.3,
        brake: Math.sin(a * 2) < -0.7 ? 0.9 : 0,
        steering: Math.sin(a) * 0.3,
        gear: 3 + Math.round(Math.cos(a * 2)),
        engineRpm: 7000 + 1000 * Math.cos(a * 2),
        fuel: 40,
        fuelCapacity: 100,
        wheels: [],
        lapNumber: Math.floor(t / lapMs) + 1,
        elapsedTime: t / 1000,
        currentSector: f < 0.3 ? 1 : f < 0.65 ? 2 : 0,
        frontRideHeight: 0,
        rearRideHeight: 0,
        frontDownforce: 0,
        rearDownforce: 0,
        frontTireCompound: '',
        rearTireCompound: '',
      });
    }
  }
  return out;
}

/** The cursor's place in every chart, as uPlot draws it. */
const cursorLefts = (page: Page) =>
  page.getByTestId('compare-charts').locator('.u-cursor-x').evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().left)));

async function hoverMiddle(page: Page, chart = 0): Promise<void> {
  const over = page.getByTestId('compare-charts').locator('.u-over').nth(chart);
  await over.scrollIntoViewIfNeeded();
  const box = (await over.boundingBox())!;
  await page.mouse.move(box.x + box.width * 0.55, box.y + box.height / 2);
}

const skip = skipReason();

describe.skipIf(skip)('comparing laps of the running session', () => {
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

  it('picks two local laps on the page and follows the cursor on every chart and the map', async () => {
    const native = new FakeNative();
    const tokens = await signIn(cloud);
    native.tokens = { at: tokens.at, rt: tokens.rt, ate: tokens.ate };
    native.user = tokens.user;
    native.prefs.streamingTarget = { kind: 'user', userId: tokens.user.id, userHandle: tokens.user.handle, organizationId: '', organizationSlug: '' };
    native.race = new SyntheticRace({ cars: 2 });
    const history = lappingHistory();
    native.handle('LocalLiveService.GetTelemetrySince', ([, , ids, after]) => {
      const want = new Set(ids as number[]);
      const samples = history.filter((s) => (s.seq as number) > (after as number) && (want.size === 0 || want.has(s.driverId as number))).slice(0, 1024);
      return { samples: samples.length ? samples : null, nextSeq: samples.length ? samples[samples.length - 1].seq : after };
    });
    const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
    await native.attach(page);
    await page.goto(appUrl(app.url, '/u/devdriver/compare', cloud));

    await page.getByRole('tab', { name: 'Running session' }).click();
    const session = page.getByRole('combobox', { name: 'Running session' });
    await expect.poll(() => session.locator('option').count(), { timeout: 15_000 }).toBe(2);
    await session.selectOption({ index: 1 });
    const driver = page.getByRole('combobox', { name: 'Driver' });
    await expect.poll(() => driver.locator('option').count(), { timeout: 15_000 }).toBe(3);
    for (const name of ['Driver 001', 'Driver 002']) {
      await driver.selectOption({ label: name });
      // Laps 2 and 3 are whole: the first began before the history, the fourth never ended.
      const laps = page.getByTestId('picker-live-laps').locator('tbody tr');
      await expect.poll(() => laps.allInnerTexts(), { timeout: 15_000 }).toEqual([expect.stringMatching(/^L2\s+4\.000/), expect.stringMatching(/^L3\s+4\.000/)]);
      await page.getByRole('button', { name: 'Add lap 2' }).click();
      await page.waitForURL(/lap=live%3A/);
    }
    await expect.poll(() => page.getByTestId('compare-lap').count()).toBe(2);
    // Delta-time, speed, throttle, brake, steering, gear and RPM.
    const charts = page.getByTestId('compare-charts');
    await expect.poll(() => charts.locator('.u-over').count(), { timeout: 15_000 }).toBe(7);
    // The sector table: both laps timed in three sectors from the sector numbers.
    const rows = page.getByTestId('sector-table').locator('tbody tr');
    await expect.poll(() => rows.count()).toBe(2);
    expect(await page.getByTestId('sector-table').locator('thead th').allTextContents()).toEqual(['Lap', 'S1', 'S2', 'S3', 'Lap']);
    // The second car falls behind after half distance and catches up by the line: it loses
    // in the second sector what it gains back in the third.
    const cells = rows.nth(1).locator('td');
    expect(await cells.nth(2).innerText()).toMatch(/\+0\.\d{3}/);
    expect(await cells.nth(3).innerText()).toMatch(/−0\.\d{3}/);
    expect(await cells.nth(4).innerText()).toMatch(/^4\.000\s+0\.000$/);

    await hoverMiddle(page, 2);
    await expect.poll(() => page.getByTestId('compare-cursor').innerText()).toMatch(/^\d+ m$/);
    // One cursor in all seven charts, at the same place.
    await expect.poll(async () => new Set(await cursorLefts(page)).size).toBe(1);
    expect((await cursorLefts(page)).length).toBe(7);
    const map = page.getByTestId('compare-map');
    await expect.poll(() => map.getAttribute('data-cars')).toBe('2');
    const before = await map.getAttribute('data-cars-at');
    await hoverMiddle(page, 0);
    const box = (await charts.locator('.u-over').first().boundingBox())!;
    await page.mouse.move(box.x + box.width * 0.2, box.y + box.height / 2);
    await expect.poll(() => map.getAttribute('data-cars-at')).not.toBe(before);
    await screenshot(page, 'compare-running-session');
    // Laps of the running session are not saved.
    expect(await page.getByRole('button', { name: 'Save comparison' }).isDisabled()).toBe(true);
    await page.close();
  }, 60_000);
});

const historySkipped = recordedRaceSkip('recorded comparison tests');

describe.skipIf(historySkipped)('comparing recorded laps', () => {
  let data: string;
  let cloud: Cloud;
  let app: { url: string; close: () => Promise<void> };
  let browser: Browser;

  beforeAll(async () => {
    data = mkdtempSync(join(tmpdir(), 'stintra-compare-'));
    await seedRecordedRace(data, 4, 4);
    [cloud, app, browser] = await Promise.all([startCloud(['--data', data]), serveApp(), launch()]);
  }, 180_000);
  afterAll(async () => {
    await browser?.close();
    await app?.close();
    await cloud?.stop();
    if (data) rmSync(data, { recursive: true, force: true });
  });

  it('compares four laps from the leaderboard, a theoretical best and a session, and restores them saved', async () => {
    const native = new FakeNative();
    const tokens = await signIn(cloud);
    native.tokens = { at: tokens.at, rt: tokens.rt, ate: tokens.ate };
    native.user = tokens.user;
    const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
    await native.attach(page);
    await page.goto(appUrl(app.url, '/u/devdriver/compare', cloud));

    const track = page.getByRole('combobox', { name: 'Track' });
    await expect.poll(() => track.locator('option').count(), { timeout: 15_000 }).toBeGreaterThan(1);
    await track.selectOption({ index: 1 });
    await page.waitForURL(/track=/);
    const board = page.getByTestId('picker-leaderboard').locator('tbody tr');
    await expect.poll(() => board.count(), { timeout: 15_000 }).toBeGreaterThan(1);
    const [first, second] = (await board.locator('td:nth-child(2)').allInnerTexts()).map((t) => t.split('\n')[0].trim());
    const firstBest = (await board.nth(0).locator('td:nth-child(3)').innerText()).trim();

    await page.getByRole('button', { name: `Add best lap of ${first}` }).click();
    await expect.poll(() => page.getByTestId('compare-lap').count(), { timeout: 15_000 }).toBe(1);
    await page.getByRole('button', { name: `Add best lap of ${second}` }).click();
    await expect.poll(() => page.getByTestId('compare-lap').count(), { timeout: 15_000 }).toBe(2);
    await page.getByRole('button', { name: `Add theoretical best of ${first}` }).click();
    await expect.poll(() => page.getByTestId('compare-lap').count(), { timeout: 15_000 }).toBe(3);
    const theoretical = page.getByTestId('compare-lap').nth(2);
    expect(await theoretical.innerText()).toContain(`Theoretical best · ${first}`);
    // Built from the best sectors: never slower than the driver's best lap, and its time is the
    // sum of the sectors shown for it.
    const secs = (t: string) => t.split(':').reduce((acc, p) => acc * 60 + Number(p), 0);
    const tbTime = (await theoretical.locator('.time').innerText()).trim();
    expect(secs(tbTime)).toBeLessThanOrEqual(secs(firstBest));
    const tbRow = page.getByTestId('sector-table').locator('tbody tr').nth(2);
    const sectorTimes = await Promise.all([1, 2, 3].map(async (i) => secs((await tbRow.locator('td').nth(i).innerText()).split('\n')[0])));
    expect(sectorTimes.reduce((a, b) => a + b, 0)).toBeCloseTo(secs(tbTime), 2);

    // A lap of a past session: session, driver, lap.
    await page.getByRole('tab', { name: 'Sessions' }).click();
    // The race itself: the session with a fastest lap.
    const sessionLinks = page.getByRole('list', { name: 'Sessions' }).getByRole('listitem').filter({ hasText: /\d:\d\d\.\d{3}/ }).getByRole('button');
    await expect.poll(() => sessionLinks.count(), { timeout: 15_000 }).toBeGreaterThan(0);
    await sessionLinks.first().click();
    const driverLinks = page.getByRole('list', { name: 'Drivers' }).getByRole('button');
    await expect.poll(() => driverLinks.count(), { timeout: 15_000 }).toBeGreaterThan(1);
    await driverLinks.nth(1).click();
    const lapButtons = page.getByTestId('picker-session-laps').getByRole('button', { name: /^Add lap/ });
    await expect.poll(() => lapButtons.count(), { timeout: 15_000 }).toBeGreaterThan(0);
    await lapButtons.last().click();
    await expect.poll(() => page.getByTestId('compare-lap').count(), { timeout: 15_000 }).toBe(4);
    await page.getByText('Four laps are compared at most').waitFor();
    expect(await lapButtons.last().isDisabled()).toBe(true);

    const charts = page.getByTestId('compare-charts');
    await expect.poll(() => charts.locator('.u-over').count(), { timeout: 15_000 }).toBe(7);
    await hoverMiddle(page, 1);
    await expect.poll(async () => new Set(await cursorLefts(page)).size).toBe(1);
    await expect.poll(() => page.getByTestId('compare-map').getAttribute('data-cars')).toBe('4');
    expect(await page.getByTestId('sector-table').locator('tbody tr').count()).toBe(4);
    await screenshot(page, 'compare-four-laps');

    // Without RPM, saved, reopened from an empty page.
    await page.getByRole('group', { name: 'Channels' }).getByLabel('RPM').uncheck();
    await expect.poll(() => charts.locator('.u-over').count()).toBe(6);
    await page.getByRole('textbox', { name: 'Comparison name' }).fill('Four laps');
    await page.getByRole('button', { name: 'Save comparison' }).click();
    await page.getByRole('button', { name: 'Four laps', exact: true }).waitFor({ timeout: 15_000 });
    const trackKey = await track.inputValue();
    const labels = await page.getByTestId('compare-lap').locator('strong').allInnerTexts();

    await page.goto(appUrl(app.url, '/u/devdriver/compare', cloud));
    await page.getByRole('button', { name: 'Four laps', exact: true }).click();
    await expect.poll(() => page.getByTestId('compare-lap').count(), { timeout: 15_000 }).toBe(4);
    expect(await page.getByTestId('compare-lap').locator('strong').allInnerTexts()).toEqual(labels);
    await expect.poll(() => charts.locator('.u-over').count(), { timeout: 15_000 }).toBe(6);
    expect(await page.getByRole('group', { name: 'Channels' }).getByLabel('RPM').isChecked()).toBe(false);
    expect(await track.inputValue()).toBe(trackKey);
    await screenshot(page, 'compare-restored');

    await page.close();
  }, 120_000);
});
