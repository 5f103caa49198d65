import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { FakeNative } from './fake_native';
import { appUrl, launch, recordedRaceSkip, screenshot, seedRecordedRace, serveApp, signIn, startCloud, type Cloud } from './harness';

// Pages over recorded history: a short emulated race streamed through the real agent into the
// development cloud, then analysed, compared and replayed in the browser.

const skip = recordedRaceSkip('history browser tests');

describe.skipIf(skip)('recorded history', () => {
  let data: string;
  let cloud: Cloud;
  let app: { url: string; close: () => Promise<void> };
  let browser: Browser;

  beforeAll(async () => {
    data = mkdtempSync(join(tmpdir(), 'stintra-history-'));
    await seedRecordedRace(data, 6, 3);
    [cloud, app, browser] = await Promise.all([startCloud(['--data', data]), serveApp(), launch()]);
  }, 180_000);
  afterAll(async () => {
    await browser?.close();
    await app?.close();
    await cloud?.stop();
    if (data) rmSync(data, { recursive: true, force: true });
  });

  async function open(path: string): Promise<Page> {
    const native = new FakeNative();
    const tokens = await signIn(cloud);
    native.tokens = { at: tokens.at, rt: tokens.rt, ate: tokens.ate };
    native.user = tokens.user;
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await native.attach(page);
    await page.goto(appUrl(app.url, path, cloud));
    return page;
  }

  it("shows a session's analysis on every tab", async () => {
    const page = await open('/o/dev-club/sessions');
    // The race itself: the session with a fastest lap.
    await page.locator('tbody tr').filter({ hasText: /\d:\d\d\.\d{3}/ }).first().locator('a').click();
    await page.waitForURL(/\/o\/dev-club\/sessions\/[^/]+$/);
    await expect.poll(() => page.locator('tbody tr').count(), { timeout: 15_000 }).toBeGreaterThan(1);
    // The dev cloud's teams know the "Verde" cars: their results carry the team's chip.
    await expect.poll(() => page.locator('[data-team="team-verde"]').count(), { timeout: 10_000 }).toBeGreaterThan(0);
    await screenshot(page, 'session-overview');
    for (const tab of ['Lap matrix', 'Consistency', 'Position history', 'Battles', 'Pit stops']) {
      await page.getByRole('tab', { name: tab }).click();
      await page.locator('[aria-busy="true"]').waitFor({ state: 'detached', timeout: 10_000 });
      expect(await page.locator('.state.error').count(), tab).toBe(0);
    }
    await page.getByRole('tab', { name: 'Lap matrix' }).click();
    expect(await page.locator('table.matrix tbody tr').count()).toBe(6);
    await screenshot(page, 'session-lap-matrix');
    await page.getByRole('tab', { name: 'Position history' }).click();
    await screenshot(page, 'session-position-history');
    // One driver's lap, drawn from the session's telemetry of that lap's time window.
    await page.getByRole('tab', { name: 'Telemetry' }).click();
    const traces = page.getByTestId('lap-telemetry');
    await expect.poll(() => traces.locator('.u-over').count(), { timeout: 15_000 }).toBe(2);
    // Both charts settled at the card's width.
    await expect
      .poll(async () => {
        const widths = await traces.locator('.u-wrap').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().width));
        return widths.length === 2 && widths[0] === widths[1] && widths[0] > 700;
      }, { timeout: 10_000 })
      .toBe(true);
    expect(await traces.locator('.state.error').count()).toBe(0);
    await screenshot(page, 'session-lap-telemetry');
    await page.getByRole('link', { name: 'Replay' }).click();
    await page.getByRole('button', { name: 'Play' }).waitFor({ timeout: 15_000 });
    await screenshot(page, 'replay');
    // Played at 64×, the replay runs to the session's end and stops there.
    await page.getByRole('combobox', { name: 'Playback speed' }).selectOption('64');
    await page.getByRole('button', { name: 'Play' }).click();
    await page.getByRole('button', { name: 'Pause' }).waitFor();
    await page.getByRole('button', { name: 'Play' }).waitFor({ timeout: 30_000 });
    const [shown, end] = (await page.locator('.clock').innerText()).split(' / ');
    expect(shown).toBe(end);
    expect(end).not.toBe('0:00');
    await screenshot(page, 'replay-end');
    await page.close();
  }, 60_000);

  it('replays with the laps on the timeline, jumps to a lap, loops it, and draws the chosen cars', async () => {
    const page = await open('/o/dev-club/sessions');
    await page.locator('tbody tr').filter({ hasText: /\d:\d\d\.\d{3}/ }).first().locator('a').click();
    await page.waitForURL(/\/o\/dev-club\/sessions\/[^/]+$/);
    await page.getByRole('link', { name: 'Replay' }).click();
    await page.locator('[data-lap="3"]').waitFor({ timeout: 15_000 });
    const clockSec = async () => {
      const [shown] = (await page.locator('.clock').innerText()).split(' / ');
      return shown.split(':').reduce((acc, part) => acc * 60 + Number(part), 0);
    };
    await page.getByRole('combobox', { name: 'Jump to lap' }).selectOption('2');
    await expect.poll(clockSec).toBeGreaterThan(0);
    await page.getByRole('button', { name: 'Loop this lap' }).click();
    await page.getByTestId('loop').waitFor();
    const lapStart = await clockSec();

    // Played fast, the lap comes round again instead of running on into lap 3.
    await page.getByRole('combobox', { name: 'Playback speed' }).selectOption('16');
    await page.getByRole('button', { name: 'Play' }).click();
    let highest = lapStart;
    await expect
      .poll(async () => {
        const now = await clockSec();
        const wrapped = now < highest;
        highest = Math.max(highest, now);
        return wrapped;
      }, { timeout: 30_000, interval: 100 })
      .toBe(true);
    expect(await clockSec()).toBeGreaterThanOrEqual(lapStart);
    await page.getByRole('button', { name: 'Pause' }).click();

    // A chosen car's traces, with the time played marked on them.
    await page.locator('tr[data-driver]').first().click();
    await page.getByTestId('replay-traces').locator('.u-over').first().waitFor({ timeout: 15_000 });
    await screenshot(page, 'replay-controls');
    await page.close();
  }, 90_000);

  it("searches a track's laps by driver", async () => {
    const page = await open('/u/devdriver/laps');
    await page.locator('.tracks a').first().click();
    const firstLap = page.getByRole('checkbox', { name: /Pick lap/ }).first();
    await firstLap.waitFor({ timeout: 15_000 });
    const driver = (await firstLap.locator('xpath=ancestor::tr/td[2]').innerText()).trim();
    const search = page.getByRole('searchbox', { name: 'Search laps' });
    await search.fill(driver.toUpperCase());
    const results = page.getByTestId('lap-search-results').locator('tbody tr');
    await expect.poll(() => results.count(), { timeout: 15_000 }).toBeGreaterThan(0);
    for (const row of await results.locator('td:nth-child(2)').allInnerTexts()) expect(row).toContain(driver);
    await screenshot(page, 'lap-search');
    await search.fill('no such driver anywhere');
    await page.getByText('No laps match “no such driver anywhere”.').waitFor({ timeout: 15_000 });
    await search.fill('');
    await page.getByRole('checkbox', { name: /Pick lap/ }).first().waitFor();
    await page.close();
  }, 60_000);

  it('compares two laps and saves the comparison', async () => {
    const page = await open('/u/devdriver/laps');
    await page.locator('.tracks a').first().click();
    const picks = page.getByRole('checkbox', { name: /Pick lap/ });
    await expect.poll(() => picks.count(), { timeout: 15_000 }).toBeGreaterThan(1);
    await picks.nth(0).click();
    await picks.nth(1).click();
    await page.getByText('2/2 laps picked').waitFor();
    await page.getByRole('button', { name: 'Compare' }).click();
    await page.waitForURL(/\/u\/devdriver\/compare\?a=/);
    await page.locator('.time').nth(1).waitFor({ timeout: 15_000 });
    await expect.poll(() => page.locator('.u-over').count(), { timeout: 15_000 }).toBeGreaterThan(0);
    await screenshot(page, 'compare-laps');
    await page.getByRole('textbox', { name: 'Comparison name' }).fill('Test pair');
    await page.getByRole('button', { name: 'Save comparison' }).click();
    await page.getByRole('button', { name: 'Test pair', exact: true }).waitFor({ timeout: 15_000 });
    await page.close();
  }, 60_000);
});
