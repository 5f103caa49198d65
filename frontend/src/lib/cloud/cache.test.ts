import { describe, expect, it } from 'vitest';
import type { CacheEntry, CachePutRequest } from '$lib/native/types';
import { CacheBridge, cacheKey, canonicalJson } from './cache';
import { cachePolicy } from './cached_calls';

describe('cache keys', () => {
  it('sorts object keys at every level and writes 64-bit integers as decimal text', () => {
    const a = { sessionId: 's', scope: { kind: { value: 'o1', case: 'orgId' } }, driverIds: [18446744073709551615n, 2n] };
    const b = { driverIds: [18446744073709551615n, 2n], scope: { kind: { case: 'orgId', value: 'o1' } }, sessionId: 's' };
    expect(canonicalJson(a)).toBe(canonicalJson(b));
    expect(cacheKey('timing.getSession', a)).toBe(
      'remote_timing:timing.getSession:{"driverIds":["18446744073709551615","2"],"scope":{"kind":{"case":"orgId","value":"o1"}},"sessionId":"s"}',
    );
  });

  it('leaves out message type tags and unset fields, and appends the time bucket', () => {
    const key = cacheKey('laps.searchLaps', { $typeName: 'x', query: 'q', limit: undefined }, { nowMs: 12_345, lengthMs: 1000 });
    expect(key).toBe('remote_timing:laps.searchLaps:{"query":"q"}:12');
  });

  it.each([
    ['stintra.timing.v1.TimingService', 'ListSessions', 'timing.listSessions', 21_600_000],
    ['stintra.timing.v1.TimingService', 'GetTrackMap', 'timing.getTrackMap', 2_592_000_000],
    ['stintra.timing.v1.TimingService', 'GetSessionReplayChunk', 'timing.getSessionReplayChunk', 86_400_000],
    ['stintra.laps.v1.LapService', 'GetLapTelemetry', 'laps.getLapTelemetry', 604_800_000],
    ['stintra.laps.v1.LapService', 'ListTrackLeaderboard', 'laps.listTrackLeaderboard', 86_400_000],
  ])('%s.%s is cached as %s for %d ms', (service, method, kind, ttlMs) => {
    expect(cachePolicy(service, method)).toEqual({ kind, ttlMs });
  });

  it.each([
    ['stintra.laps.v1.LapService', 'SaveComparison'],
    ['stintra.analytics.v1.AnalyticsService', 'GetLapMatrix'],
    ['stintra.user.v1.UserService', 'GetUser'],
  ])('%s.%s is not cached', (service, method) => {
    expect(cachePolicy(service, method)).toBeUndefined();
  });
});

class FakeStore {
  entries = new Map<string, string>();
  puts: CachePutRequest[] = [];
  failPut = false;
  failGet = false;
  async getJSON(key: string): Promise<CacheEntry> {
    if (this.failGet) throw new Error('disk gone');
    const payload = this.entries.get(key);
    return { hit: payload !== undefined, key, kind: '', payload: payload ?? '', expiresAtMs: 0 };
  }
  async putJSON(req: CachePutRequest): Promise<null> {
    this.puts.push(req);
    if (this.failPut) throw new Error('disk full');
    return null;
  }
}

class ManualTimer {
  pending: { fn: () => void; ms: number }[] = [];
  set(fn: () => void, ms: number) {
    this.pending.push({ fn, ms });
  }
  fire() {
    const p = this.pending;
    this.pending = [];
    p.forEach((t) => t.fn());
  }
}

describe('cache bridge', () => {
  it('batches offers 250 ms after the first and writes one entry per key', async () => {
    const store = new FakeStore();
    const timer = new ManualTimer();
    const bridge = new CacheBridge(store, timer);
    bridge.offer('k1', 'timing.getSession', { a: 1 }, 1000);
    bridge.offer('k2', 'timing.getSession', { b: 2 }, 1000);
    bridge.offer('k1', 'timing.getSession', { a: 3 }, 1000);
    expect(timer.pending.map((t) => t.ms)).toEqual([250]);
    expect(store.puts).toEqual([]);
    timer.fire();
    expect(store.puts).toEqual([
      { key: 'k1', kind: 'timing.getSession', scopeKind: '', scopeId: '', origin: 'remote_timing', payload: '{"a":3}', ttlMs: 1000 },
      { key: 'k2', kind: 'timing.getSession', scopeKind: '', scopeId: '', origin: 'remote_timing', payload: '{"b":2}', ttlMs: 1000 },
    ]);
    bridge.offer('k3', 'x', 1, 5);
    expect(timer.pending.length).toBe(1);
  });

  it('treats misses, unreadable payloads and errors as misses, and ignores write errors', async () => {
    const store = new FakeStore();
    const timer = new ManualTimer();
    const bridge = new CacheBridge(store, timer);
    store.entries.set('good', '{"x":1}');
    store.entries.set('bad', '{not json');
    expect(await bridge.get('good')).toEqual({ x: 1 });
    expect(await bridge.get('bad')).toBeUndefined();
    expect(await bridge.get('absent')).toBeUndefined();
    store.failGet = true;
    expect(await bridge.get('good')).toBeUndefined();
    store.failPut = true;
    bridge.offer('k', 'kind', {}, 1);
    expect(() => timer.fire()).not.toThrow();
    await Promise.resolve();
  });
});
