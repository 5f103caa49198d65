import { describe, expect, it } from 'vitest';
import type { LocalLiveTelemetrySample } from '$lib/native/types';
import { TelemetryCursor, type ReadSince } from './telemetry_cursor';

/** Stored samples as the desktop answers for them: after a sequence number, by driver, a page at a time. */
function store(samples: [seq: number, driverId: number][], page = 100) {
  const calls: string[] = [];
  let hold: ((go: () => void) => void) | null = null;
  const since: ReadSince = async (ids, after) => {
    calls.push(`[${ids}] ${after}`);
    if (hold) await new Promise<void>((go) => hold!(go));
    const taken = samples.filter(([seq, id]) => seq > after && ids.includes(id)).slice(0, page);
    return { samples: taken.map(([seq, driverId]) => ({ seq, driverId }) as LocalLiveTelemetrySample), nextSeq: taken.at(-1)?.[0] ?? after };
  };
  return { since, calls, holdNext: (fn: (go: () => void) => void) => (hold = fn), release: () => (hold = null) };
}

const seqs = (s: LocalLiveTelemetrySample[]) => s.map((x) => `${x.driverId}@${x.seq}`);

describe('telemetry cursor', () => {
  it('reads a driver who joined while a read was out up to where that read ended, once', async () => {
    const s = store([[1, 1], [2, 2], [3, 1], [4, 2], [5, 1]], 2);
    const c = new TelemetryCursor();
    c.setDrivers([1]);
    expect(seqs(await c.read(s.since))).toEqual(['1@1', '1@3']);
    // The next read for driver 1 is out when driver 2 joins; it ends past driver 2's sample 4.
    let go = () => {};
    s.holdNext((g) => (go = g));
    const pending = c.read(s.since);
    await Promise.resolve();
    c.setDrivers([1, 2]);
    s.release();
    go();
    expect(seqs(await pending)).toEqual(['1@5']);
    const rest = [...(await c.read(s.since)), ...(await c.read(s.since))];
    expect(seqs(rest)).toEqual(['2@2', '2@4']);
    expect(s.calls).toEqual(['[1] 0', '[1] 3', '[2] 0', '[1,2] 5', '[2] 4', '[1,2] 5']);
  });

  it('starts over once nobody is followed', async () => {
    const s = store([[1, 1], [2, 1]]);
    const c = new TelemetryCursor();
    c.setDrivers([1]);
    await c.read(s.since);
    c.setDrivers([]);
    expect(await c.read(s.since)).toEqual([]);
    c.setDrivers([1]);
    expect(seqs(await c.read(s.since))).toEqual(['1@1', '1@2']);
  });
});
