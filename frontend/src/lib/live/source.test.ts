import { create } from '@bufbuild/protobuf';
import { timestampFromMs } from '@bufbuild/protobuf/wkt';
import { describe, expect, it } from 'vitest';
import { ScopeSchema } from '$gen/stintra/scope/v1/scope_pb';
import { LiveTelemetrySampleSchema } from '$gen/stintra/timing/v1/live_pb';
import type { LiveStreams } from '$lib/cloud/live_streams';
import type { StreamStatus } from '$lib/cloud/streams';
import type { LocalLiveSession, LocalLiveTelemetrySample } from '$lib/native/types';
import { LiveSource, kMinGapMs, kPollMs, type FeedStatus } from './source';
import { sampleMs } from './trace_buffer';

const settle = async () => {
  for (let i = 0; i < 30; i++) await Promise.resolve();
};

/** Time moves only when a test says so; timers fire in order as it passes. */
class ManualTimer {
  private at = 0;
  private timers: { fn: () => void; at: number; live: boolean }[] = [];
  now() {
    return this.at;
  }
  after(fn: () => void, ms: number) {
    const t = { fn, at: this.at + ms, live: true };
    this.timers.push(t);
    return () => (t.live = false);
  }
  tick(ms: number) {
    const until = this.at + ms;
    for (;;) {
      const due = this.timers.filter((t) => t.live && t.at <= until).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      due.live = false;
      this.at = due.at;
      due.fn();
    }
    this.at = until;
  }
}

class ManualVisibility {
  private isHidden = false;
  private readonly fns = new Set<() => void>();
  hidden() {
    return this.isHidden;
  }
  onChange(fn: () => void) {
    this.fns.add(fn);
    return () => this.fns.delete(fn);
  }
  set(hidden: boolean) {
    this.isHidden = hidden;
    [...this.fns].forEach((fn) => fn());
  }
}

type FakeListener = { onState?: (state: unknown) => void; onStatus?: (status: StreamStatus) => void };

function fakeStream() {
  const subs: unknown[] = [];
  const listeners = new Set<FakeListener>();
  return {
    subs,
    listeners,
    push: (state: unknown) => [...listeners].forEach((l) => l.onState?.(state)),
    status: (status: Partial<StreamStatus>) =>
      [...listeners].forEach((l) => l.onStatus?.({ status: 'open', source: 'remote', lastMessageAt: 0, reconnects: 0, error: '', ...status })),
    subscribe: (req: unknown, listener: FakeListener = {}) => {
      subs.push(req);
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

const annTarget = { kind: 'user', userId: 'u1', userHandle: 'ann', organizationId: '', organizationSlug: '' };

function harness(lastUpdatedMs: number) {
  const calls: string[] = [];
  const handlers = new Map<string, Set<() => void>>();
  const fire = (name: string) => [...(handlers.get(name) ?? [])].forEach((h) => h());
  let target = annTarget;
  let tableReply: Promise<void> = Promise.resolve();
  let now = 100_000;
  let sessionReads = 0;
  let sessionsFail = false;
  const session = { serverName: 'Race', sourceId: 'rf2:1', trackName: 'Spa', lastUpdatedMs } as LocalLiveSession;
  const sample = (seq: number) => ({ seq, timeMs: 1, driverId: 3, wheels: null }) as unknown as LocalLiveTelemetrySample;
  const streams = { sessions: fakeStream(), table: fakeStream(), positions: fakeStream(), telemetry: fakeStream(), driverLaps: fakeStream() };
  let lapsHeld = 1;
  let tableFails = false;
  let scopeFails = false;
  // When set, the stored samples behind GetTelemetrySince, answered as the desktop does.
  let ring: { seq: number; driverId: number }[] | null = null;
  const kRingPage = 3;
  const timer = new ManualTimer();
  const visibility = new ManualVisibility();
  const source = new LiveSource({
    on: (name, h) => {
      const set = handlers.get(name) ?? new Set();
      handlers.set(name, set.add(h));
      return () => set.delete(h);
    },
    localLive: {
      getSessions: async () => {
        sessionReads++;
        if (sessionsFail) throw new Error('native bridge connection closed');
        return { sessions: [session] };
      },
      getTable: async (s, i) => {
        calls.push(`GetTable ${s} ${i}`);
        await tableReply;
        if (tableFails) throw new Error('native bridge connection closed');
        return { drivers: [], sessionId: 'local:x' };
      },
      getPositions: async () => ({ positions: [], serverTimeMs: 0, trackKey: '', trackName: '', trackMapBuiltAtMs: 0 }),
      getTelemetrySince: async (s, i, ids, after) => {
        calls.push(`GetTelemetrySince ${s} ${i} [${ids}] ${after}`);
        if (ring) {
          const taken = ring.filter((x) => x.seq > after && ids.includes(x.driverId)).slice(0, kRingPage);
          const samples = taken.map((x) => ({ ...sample(x.seq), driverId: x.driverId, timeMs: x.seq * 10 }));
          return { samples, nextSeq: taken.at(-1)?.seq ?? after };
        }
        return { samples: [sample(after + 1), sample(after + 2)], nextSeq: after + 2 };
      },
      getDriverLaps: async (s, i, driverId) => {
        calls.push(`GetDriverLaps ${s} ${i} ${driverId}`);
        const laps = Array.from({ length: lapsHeld }, (_, n) => ({
          lapNumber: n + 1,
          lapTimeMs: 90_000 + n,
          sector1Ms: 30_000,
          sector2Ms: 0,
          sector3Ms: 0,
          tyreCompound: '',
          pitIn: false,
          pitOut: n === 0,
          invalid: false,
          completedAtMs: 1_700_000_000_000 + n,
        }));
        return { laps: laps.length ? laps : null };
      },
    },
    getStreamingTarget: async () => target,
    getCurrentUser: async () => ({ id: 'u1', handle: 'ann', name: '' }),
    streams: streams as unknown as LiveStreams,
    cloudScope: async () => {
      if (scopeFails) throw new Error('organization not found');
      return create(ScopeSchema, { kind: { case: 'user', value: {} } });
    },
    now: () => now,
    timer,
    visibility,
  });
  return {
    source,
    calls,
    fire,
    streams,
    timer,
    visibility,
    listening: (name: string) => handlers.get(name)?.size ?? 0,
    setNow: (n: number) => (now = n),
    setLapsHeld: (n: number) => (lapsHeld = n),
    sessionReads: () => sessionReads,
    failSessions: () => (sessionsFail = true),
    failTable: (fail: boolean) => (tableFails = fail),
    failScope: () => (scopeFails = true),
    store: (...samples: [seq: number, driverId: number][]) => {
      ring ??= [];
      ring.push(...samples.map(([seq, driverId]) => ({ seq, driverId })));
    },
    setTarget: (t: typeof annTarget) => (target = t),
    holdTableReplies: () => {
      let release = () => {};
      tableReply = new Promise((r) => (release = r));
      return release;
    },
  };
}

const ann = { kind: 'user' as const, handle: 'ann' };

describe('live data source', () => {
  it('serves the table locally while the local session is fresh: at once, on its timer and on events, at most at its rate', async () => {
    const h = harness(99_000);
    const origins: string[] = [];
    const stop = h.source.table(ann, 'Race', '', (_t, origin) => origins.push(origin));
    await settle();
    expect(h.calls).toEqual(['GetTable Race rf2:1']);
    h.timer.tick(kPollMs.table);
    await settle();
    expect(h.calls.length).toBe(2);
    // A burst of events right after a read is one read, when the interval has passed.
    for (let i = 0; i < 5; i++) h.fire('local-live:table');
    await settle();
    expect(h.calls.length).toBe(2);
    h.timer.tick(kMinGapMs.table);
    await settle();
    expect(h.calls.length).toBe(3);
    expect(origins).toEqual(['local', 'local', 'local']);
    expect(h.streams.table.subs).toEqual([]);
    stop();
    h.timer.tick(kPollMs.table);
    await settle();
    expect(h.calls.length).toBe(3);
  });

  it('reads on an event as soon as the least gap has passed, before its slower timer', async () => {
    const h = harness(99_000);
    h.source.sessions(ann, () => {});
    await settle();
    const reads = h.sessionReads();
    h.timer.tick(kMinGapMs.sessions);
    h.fire('local-live:sessions');
    await settle();
    expect(h.sessionReads()).toBe(reads + 1);
    // An event while a read is due only later keeps to the gap, not to the slower timer.
    h.fire('local-live:sessions');
    h.timer.tick(kMinGapMs.sessions - 1);
    await settle();
    expect(h.sessionReads()).toBe(reads + 1);
    h.timer.tick(1);
    await settle();
    expect(h.sessionReads()).toBe(reads + 2);
  });

  it('neither reads nor follows events while the page is hidden, and reads at once when shown', async () => {
    const h = harness(99_000);
    h.source.table(ann, 'Race', '', () => {});
    h.source.positions(ann, 'Race', '', () => {});
    await settle();
    expect(h.listening('local-live:positions')).toBe(1);
    h.visibility.set(true);
    const reads = h.calls.length;
    expect(h.listening('local-live:table')).toBe(0);
    expect(h.listening('local-live:positions')).toBe(0);
    h.timer.tick(60_000);
    await settle();
    expect(h.calls.length).toBe(reads);
    h.visibility.set(false);
    await settle();
    expect(h.calls.length).toBe(reads + 1);
    expect(h.listening('local-live:table')).toBe(1);
    h.timer.tick(kPollMs.table);
    await settle();
    expect(h.calls.length).toBe(reads + 2);
  });

  it('subscribes to the cloud stream when the simulator has been silent for more than 15 s', async () => {
    const h = harness(100_000 - 15_001);
    h.source.table(ann, 'Race', 'rf2:1', () => {});
    await settle();
    expect(h.calls).toEqual([]);
    expect(h.streams.table.subs).toMatchObject([{ server: 'Race', sourceId: 'rf2:1' }]);
  });

  it('does not deliver a local read that was still in flight when the subscription stopped', async () => {
    const h = harness(99_000);
    const origins: string[] = [];
    const release = h.holdTableReplies();
    const stop = h.source.table(ann, 'Race', 'rf2:1', (_t, origin) => origins.push(origin));
    await settle();
    expect(h.calls).toContain('GetTable Race rf2:1');
    stop();
    release();
    await settle();
    expect(origins).toEqual([]);
  });

  it('lists local sessions once the connector has saved the streaming target, not only from the start', async () => {
    const h = harness(99_000);
    h.setTarget({ ...annTarget, kind: '', userId: '', userHandle: '' });
    const lists: string[][] = [];
    h.source.sessions(ann, (list) => lists.push(list.map((s) => `${s.session.serverName} ${s.origin}`)));
    await settle();
    h.streams.sessions.push({ sessions: [{ serverName: 'Race', sourceId: 'rf2:1' }] });
    h.timer.tick(kPollMs.sessions);
    await settle();
    // Not allowed: no local read, the cloud's copy only.
    expect(h.sessionReads()).toBe(0);
    expect(lists).toEqual([['Race cloud']]);

    h.setTarget(annTarget);
    h.fire('connector:status');
    h.timer.tick(kMinGapMs.sessions);
    await settle();
    expect(lists.at(-1)).toEqual(['Race local']);

    // Silent for more than 15 s: the cloud's copy again, on the next poll.
    h.setNow(99_000 + 15_001);
    h.timer.tick(kPollMs.sessions);
    await settle();
    expect(lists.at(-1)).toEqual(['Race cloud']);
  });

  it('hands the list over to the cloud when the local reads fail and the last local data grows old', async () => {
    const h = harness(99_000);
    const lists: string[][] = [];
    h.source.sessions(ann, (list) => lists.push(list.map((s) => `${s.session.serverName} ${s.origin}`)));
    await settle();
    h.streams.sessions.push({ sessions: [{ serverName: 'Race', sourceId: 'rf2:1' }] });
    await settle();
    expect(lists.at(-1)).toEqual(['Race local']);
    h.failSessions();
    h.timer.tick(kPollMs.sessions);
    await settle();
    expect(lists.at(-1)).toEqual(['Race local']);
    h.setNow(99_000 + 15_001);
    h.timer.tick(kPollMs.sessions);
    await settle();
    expect(lists.at(-1)).toEqual(['Race cloud']);
  });

  it('makes no telemetry calls while no driver is selected', async () => {
    const h = harness(99_000);
    h.source.telemetry(ann, 'Race', '', [], () => {});
    await settle();
    h.timer.tick(kPollMs.telemetry);
    await settle();
    expect(h.calls).toEqual([]);
    expect(h.streams.telemetry.subs).toEqual([]);
  });

  it('polls telemetry from sequence 0 and passes back nextSeq, appending each batch', async () => {
    const h = harness(99_000);
    const batches: bigint[][] = [];
    h.source.telemetry(ann, 'Race', '', [3n], (samples) => batches.push(samples.map((s) => s.driverId)));
    await settle();
    h.timer.tick(kPollMs.telemetry);
    await settle();
    expect(h.calls).toEqual(['GetTelemetrySince Race rf2:1 [3] 0', 'GetTelemetrySince Race rf2:1 [3] 2']);
    expect(batches).toEqual([[3n, 3n], [3n, 3n]]);
  });

  it('reads a driver who joins from the first stored sample without reading the others again', async () => {
    const h = harness(99_000);
    h.store([1, 1], [2, 2], [3, 1], [4, 2], [5, 1], [6, 2]);
    const got: string[] = [];
    const feed = h.source.telemetryFeed(ann, 'Race', '', (samples) => got.push(...samples.map((s) => `${s.driverId}@${sampleMs(s) / 10}`)));
    feed.setDrivers([1n]);
    await settle();
    h.timer.tick(kPollMs.telemetry);
    await settle();
    h.store([7, 1], [8, 2]);
    feed.setDrivers([1n, 2n]);
    h.timer.tick(kPollMs.telemetry);
    await settle();
    h.timer.tick(kPollMs.telemetry);
    await settle();
    expect(h.calls).toEqual([
      'GetTelemetrySince Race rf2:1 [1] 0',
      'GetTelemetrySince Race rf2:1 [1] 5',
      // Driver 2 alone up to where the others stood, then everyone from there.
      'GetTelemetrySince Race rf2:1 [2] 0',
      'GetTelemetrySince Race rf2:1 [1,2] 5',
      'GetTelemetrySince Race rf2:1 [1,2] 8',
    ]);
    expect(got).toEqual(['1@1', '1@3', '1@5', '2@2', '2@4', '2@6', '1@7', '2@8']);

    // Leaving reads nothing more for him; the last one leaving stops the reads.
    feed.setDrivers([2n]);
    h.store([9, 1], [10, 2]);
    h.timer.tick(kPollMs.telemetry);
    await settle();
    expect(got.slice(8)).toEqual(['2@10']);
    feed.setDrivers([]);
    const calls = h.calls.length;
    h.timer.tick(10 * kPollMs.telemetry);
    await settle();
    expect(h.calls.length).toBe(calls);
  });

  it('asks the cloud again with the new drivers and delivers only what is newer per driver', async () => {
    const h = harness(100_000 - 15_001);
    const got: string[] = [];
    const at = (driverId: bigint, ms: number) => create(LiveTelemetrySampleSchema, { driverId, time: timestampFromMs(ms) });
    const feed = h.source.telemetryFeed(ann, 'Race', 'rf2:1', (samples) => got.push(...samples.map((s) => `${s.driverId}@${sampleMs(s)}`)));
    feed.setDrivers([1n]);
    await settle();
    h.streams.telemetry.push([at(1n, 100)]);
    feed.setDrivers([1n, 2n]);
    // The restarted stream starts with each driver's latest sample.
    h.streams.telemetry.push([at(1n, 100), at(2n, 120)]);
    h.streams.telemetry.push([at(1n, 200)]);
    expect(h.streams.telemetry.subs).toMatchObject([{ driverIds: [1n] }, { driverIds: [1n, 2n] }]);
    expect(h.streams.telemetry.listeners.size).toBe(1);
    expect(got).toEqual(['1@100', '2@120', '1@200']);
    feed.stop();
    expect(h.streams.telemetry.listeners.size).toBe(0);
  });

  it('tells how the table comes: local reads that fail and recover, a cloud stream that fails, a scope that cannot be had', async () => {
    const local = harness(99_000);
    const seen: FeedStatus[] = [];
    local.source.table(ann, 'Race', '', () => {}, (s) => seen.push(s));
    await settle();
    local.failTable(true);
    local.timer.tick(kPollMs.table);
    await settle();
    local.failTable(false);
    local.timer.tick(kPollMs.table);
    await settle();
    expect(seen.map((s) => `${s.origin} ${s.state} ${s.error}`)).toEqual([
      'local connecting ',
      'local open ',
      'local reconnecting native bridge connection closed',
      'local open ',
    ]);

    const cloud = harness(100_000 - 15_001);
    const cloudSeen: FeedStatus[] = [];
    cloud.source.positions(ann, 'Race', '', () => {}, (s) => cloudSeen.push(s));
    await settle();
    cloud.streams.positions.status({ status: 'error', reconnects: 100, error: 'permission denied' });
    expect(cloudSeen.map((s) => `${s.origin} ${s.state} ${s.error}`)).toEqual(['cloud connecting ', 'cloud error permission denied']);

    const noScope = harness(100_000 - 15_001);
    noScope.failScope();
    const scopeSeen: FeedStatus[] = [];
    noScope.source.table({ kind: 'org', slug: 'gone' }, 'Race', '', () => {}, (s) => scopeSeen.push(s));
    await settle();
    expect(scopeSeen.at(-1)).toMatchObject({ origin: 'cloud', state: 'error', error: 'organization not found' });
  });

  it("reads a driver's laps locally at once, on its timer and on table changes, in the cloud's lap shape", async () => {
    const h = harness(99_000);
    const seen: string[] = [];
    const stop = h.source.driverLaps(ann, 'Race', '', 3n, 'local:x', (laps, origin) =>
      seen.push(`${origin} ${laps.map((l) => `${l.lapNumber}:${l.lapTimeMs}:${l.pitOut}:${l.completedAtMs}`).join(',')}`),
    );
    await settle();
    expect(h.calls).toEqual(['GetDriverLaps Race rf2:1 3']);
    h.setLapsHeld(2);
    h.fire('local-live:table');
    h.timer.tick(kMinGapMs.laps);
    await settle();
    h.setLapsHeld(0);
    h.timer.tick(kPollMs.laps);
    await settle();
    expect(seen).toEqual([
      'local 1:90000:true:1700000000000',
      'local 1:90000:true:1700000000000,2:90001:false:1700000000001',
      'local ',
    ]);
    expect(h.streams.driverLaps.subs).toEqual([]);
    stop();
    h.fire('local-live:table');
    h.timer.tick(kPollMs.laps);
    await settle();
    expect(h.calls.length).toBe(3);
  });

  it("follows the cloud's driver-lap stream when no fresh local session serves", async () => {
    const h = harness(100_000 - 15_001);
    const origins: string[] = [];
    h.source.driverLaps(ann, 'Race', 'rf2:1', 3n, 'sess-1', (_laps, origin) => origins.push(origin));
    await settle();
    expect(h.calls).toEqual([]);
    expect(h.streams.driverLaps.subs).toMatchObject([{ serverName: 'Race', sourceId: 'rf2:1', driverId: 3n, sessionId: 'sess-1' }]);
    h.streams.driverLaps.push([]);
    expect(origins).toEqual(['cloud']);
  });
});
