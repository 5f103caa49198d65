import { create, toBinary, toJson } from '@bufbuild/protobuf';
import { describe, expect, it } from 'vitest';
import { GetSessionResponseSchema, TimingService } from '$gen/stintra/timing/v1/timing_pb';
import { GetUserResponseSchema, UserService } from '$gen/stintra/user/v1/user_pb';
import type { CacheEntry, CachePutRequest } from '$lib/native/types';
import { Authenticator } from './auth';
import { CacheBridge, cacheKey } from './cache';
import { Cloud } from './client';

// The cloud client over a fetch the test answers: the headers of each call, and the cache.

interface Seen {
  url: string;
  headers: Headers;
  credentials: RequestCredentials | undefined;
}

function harness(answer: Uint8Array) {
  const seen: Seen[] = [];
  const puts: CachePutRequest[] = [];
  const cached = new Map<string, string>();
  const flushes: (() => void)[] = [];
  const fetchFake = (async (input: RequestInfo | URL, init?: RequestInit) => {
    seen.push({ url: String(input), headers: new Headers(init?.headers), credentials: init?.credentials });
    return new Response(answer as BodyInit, { status: 200, headers: { 'content-type': 'application/proto' } });
  }) as typeof fetch;
  const tokens = {
    getAccessToken: async () => 'tok',
    getRefreshToken: async () => 'r',
    setTokens: async () => null,
    clear: async () => null,
  };
  const store = {
    getJSON: async (key: string): Promise<CacheEntry> => ({ hit: cached.has(key), key, kind: '', payload: cached.get(key) ?? '', expiresAtMs: 0 }),
    putJSON: async (req: CachePutRequest) => puts.push(req),
  };
  const cache = new CacheBridge(store, { set: (fn) => flushes.push(fn) });
  const auth = new Authenticator({ tokens, webUrl: 'http://web.test', fetch: fetchFake, onSignedOut: () => {} });
  const cloud = new Cloud({ apiUrl: 'http://api.test', auth, cache, liveSessionId: 'ls-1', fetch: fetchFake });
  return { cloud, seen, puts, cached, flush: () => flushes.splice(0).forEach((f) => f()) };
}

describe('cloud calls', () => {
  it('send the bearer token, the live session id on timing calls only, and no cookies', async () => {
    const user = create(GetUserResponseSchema, { id: 'u1', nickname: 'ann' });
    const h = harness(toBinary(GetUserResponseSchema, user));
    expect((await h.cloud.unary(UserService.method.getUser, {})).nickname).toBe('ann');
    expect(h.seen[0].url).toBe('http://api.test/stintra.user.v1.UserService/GetUser');
    expect(h.seen[0].headers.get('authorization')).toBe('Bearer tok');
    expect(h.seen[0].headers.get('x-live-session-id')).toBeNull();
    expect(h.seen[0].credentials).toBe('omit');
    expect(h.puts).toEqual([]);
  });

  it('a cached call is answered from the cache on a hit, and offered to it after a miss', async () => {
    const res = create(GetSessionResponseSchema, { summary: { id: 's1', trackName: 'Spa' } });
    const h = harness(toBinary(GetSessionResponseSchema, res));
    const req = { sessionId: 's1' };
    const got = await h.cloud.unary(TimingService.method.getSession, req);
    expect(got.summary?.trackName).toBe('Spa');
    expect(h.seen[0].headers.get('x-live-session-id')).toBe('ls-1');
    h.flush();
    await Promise.resolve();
    expect(h.puts).toHaveLength(1);
    expect(h.puts[0]).toMatchObject({ kind: 'timing.getSession', origin: 'remote_timing', ttlMs: 86_400_000 });

    h.cached.set(h.puts[0].key, JSON.stringify(toJson(GetSessionResponseSchema, create(GetSessionResponseSchema, { summary: { id: 's1', trackName: 'Cached' } }))));
    const again = await h.cloud.unary(TimingService.method.getSession, req);
    expect(again.summary?.trackName).toBe('Cached');
    expect(h.seen).toHaveLength(1);
    expect(h.puts[0].key).toBe(cacheKey('timing.getSession', { sessionId: 's1' }));
  });
});
