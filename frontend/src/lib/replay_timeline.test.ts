import { describe, expect, it } from 'vitest';
import { ReplayTimeline } from './replay_timeline';

interface Chunk {
  chunkStartSec: number;
  chunkEndSec: number;
  events: number;
}

// A cloud whose chunks arrive when the test says so.
function cloud(chunkSec = 60) {
  const asked: number[] = [];
  const waiting = new Map<number, () => void>();
  const fetch = (start: number) =>
    new Promise<Chunk>((resolve) => {
      asked.push(start);
      // A minute without a completed lap is as much a part of the session as any other.
      waiting.set(start, () => resolve({ chunkStartSec: start, chunkEndSec: start + chunkSec, events: 0 }));
    });
  const arrive = async (start: number) => {
    waiting.get(start)!();
    waiting.delete(start);
    await Promise.resolve();
    await Promise.resolve();
  };
  return { fetch, asked, arrive };
}

describe('a whole session replayed', () => {
  it('waits for the first chunk, then fetches ahead of the one playing', async () => {
    const c = cloud();
    const t = new ReplayTimeline<Chunk>(c.fetch, 600);
    expect(t.advance(0, 1, 16)).toEqual({ at: 0, waiting: true, ended: false });
    expect(c.asked).toEqual([0]);
    await c.arrive(0);
    expect(t.advance(0, 1, 16)).toEqual({ at: 16, waiting: false, ended: false });
    expect(c.asked).toEqual([0, 60, 120]);
  });

  it('crosses chunk boundaries without stopping, chunks without laps included', async () => {
    const c = cloud();
    const t = new ReplayTimeline<Chunk>(c.fetch, 600);
    t.prefetch(0);
    await c.arrive(0);
    t.prefetch(0);
    await c.arrive(60);
    await c.arrive(120);
    let at = 50;
    const seen: number[] = [];
    for (let frame = 0; frame < 6; frame++) {
      const step = t.advance(at, 0.25, 16);
      expect(step.waiting).toBe(false);
      at = step.at;
      seen.push(at);
    }
    expect(seen).toEqual([54, 58, 62, 66, 70, 74]);
    expect(c.asked).toContain(180);
  });

  it('holds at the start of a chunk that has not arrived, and goes on once it has', async () => {
    const c = cloud();
    const t = new ReplayTimeline<Chunk>(c.fetch, 600);
    t.prefetch(0);
    await c.arrive(0);
    expect(t.advance(58, 1, 4)).toEqual({ at: 60, waiting: true, ended: false });
    await c.arrive(60);
    expect(t.advance(60, 0.5, 4)).toEqual({ at: 62, waiting: false, ended: false });
  });

  it('ends at the end of the session', async () => {
    const c = cloud();
    const t = new ReplayTimeline<Chunk>(c.fetch, 130);
    t.prefetch(0);
    await c.arrive(0);
    await c.arrive(60);
    await c.arrive(120);
    expect(t.advance(125, 1, 64)).toEqual({ at: 130, waiting: false, ended: true });
    expect(c.asked.filter((s) => s >= 130)).toEqual([]);
  });
});
