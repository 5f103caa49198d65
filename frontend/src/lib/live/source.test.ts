import { create } from '@bufbuild/protobuf';
import { describe, expect, it } from 'vitest';
import { ScopeSchema } from '$gen/stintra/scope/v1/scope_pb';
import type { LiveStreams } from '$lib/cloud/live_streams';
import type { LocalLiveSession, LocalLiveTelemetrySample } from '$lib/native/types';
import { LiveSource, kPollMs } from './source';

const settle = async () => {
  for (let i = 0; i < 30; i++) await Promise.resolve();
};

class ManualInterval {
  timers: { fn: () => void; ms: number; live: boolean }[] = [];
  every(fn: () => void, ms: number) {
    const t = { fn, ms, live: true };
    this.timers.push(t);
    return () => (t.live = false);
  }
  tick(ms: number) {
    this.timers.filter((t) => t.live && t.ms === ms).forEach((t) => t.fn());
  }
}

function fakeStream() {
  const subs: unknown[] = [];
  return {
    subs,
    subscribe: (req: unknown) => {
      subs.push(req);
      return () => {};
    },
  };
}

function harness(lastUpdatedMs: number) {
  const calls: string[] = [];
  const handlers = new Map<string, () => void>();
  let now = 100_000;
  const session = { serverName: 'Race', sourceId: 'rf2:1', trackName: 'Spa', lastUpdatedMs } as LocalLiveSession;
  const sample = (seq: number) => ({ seq, timeMs: 1, driverId: 3, wheels: null }) as unknown as LocalLiveTelemetrySample;
  const streams = { sessions: fakeStream(), table: fakeStream(), positions: fakeStream(), telemetry: fakeStream() };
  const interval = new ManualInterval();
  const source = new LiveSource({
    on: (name, h) => {
      handlers.set(name, h);
      return () => handlers.delete(name);
    },
    localLive: {
      getSessions: async () => ({ sessions: [session] }),
      getTable: async (s, i) => {
        calls.push(`GetTable ${s} ${i}`);
        return { drivers: [], sessionId: 'local:x' };
      },
      getPositions: async () => ({ positions: [], serverTimeMs: 0, trackKey: '', trackName: '', trackMapBuiltAtMs: 0 }),
      getTelemetrySince: async (s, i, ids, after) => {
        calls.push(`GetTelemetrySince ${s} ${i} [${ids}] ${after}`);
        return { samples: [sample(after + 1), sample(after + 2)], nextSeq: after + 2 };
      },
    },
    getStreamingTarget: async () => ({ kind: 'user', userId: 'u1', userHandle: 'ann', organizationId: '', organizationSlug: '' }),
    getCurrentUser: async () => ({ id: 'u1', handle: 'ann', name: '' }),
    streams: streams as unknown as LiveStreams,
    cloudScope: async () => create(ScopeSchema, { kind: { case: 'user', value: {} } }),
    now: () => now,
    interval,
  });
  return { source, calls, handlers, streams, interval, setNow: (n: number) => (now = n) };
}

const ann = { kind: 'user' as const, handle: 'ann' };

describe('live data source', () => {
  it('serves the table locally while the local session is fresh: at once, on its timer and on events', async () => {
    const h = harness(99_000);
    const origins: string[] = [];
    const stop = h.source.table(ann, 'Race', '', (_t, origin) => origins.push(origin));
    await settle();
    expect(h.calls).toEqual(['GetTable Race rf2:1']);
    h.interval.tick(kPollMs.table);
    await settle();
    h.handlers.get('local-live:table')!();
    await settle();
    expect(h.calls.length).toBe(3);
    expect(origins).toEqual(['local', 'local', 'local']);
    expect(h.streams.table.subs).toEqual([]);
    stop();
    h.interval.tick(kPollMs.table);
    await settle();
    expect(h.calls.length).toBe(3);
  });

  it('subscribes to the cloud stream when the simulator has been silent for more than 15 s', async () => {
    const h = harness(100_000 - 15_001);
    h.source.table(ann, 'Race', 'rf2:1', () => {});
    await settle();
    expect(h.calls).toEqual([]);
    expect(h.streams.table.subs).toMatchObject([{ server: 'Race', sourceId: 'rf2:1' }]);
  });

  it('makes no telemetry calls while no driver is selected', async () => {
    const h = harness(99_000);
    h.source.telemetry(ann, 'Race', '', [], () => {});
    await settle();
    h.interval.tick(kPollMs.telemetry);
    await settle();
    expect(h.calls).toEqual([]);
    expect(h.streams.telemetry.subs).toEqual([]);
  });

  it('polls telemetry from sequence 0 and passes back nextSeq, appending each batch', async () => {
    const h = harness(99_000);
    const batches: bigint[][] = [];
    h.source.telemetry(ann, 'Race', '', [3n], (samples) => batches.push(samples.map((s) => s.driverId)));
    await settle();
    h.interval.tick(kPollMs.telemetry);
    await settle();
    expect(h.calls).toEqual(['GetTelemetrySince Race rf2:1 [3] 0', 'GetTelemetrySince Race rf2:1 [3] 2']);
    expect(batches).toEqual([[3n, 3n], [3n, 3n]]);
  });
});
