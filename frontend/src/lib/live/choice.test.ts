import { describe, expect, it } from 'vitest';
import type { LocalLiveSession, StreamingTarget } from '$lib/native/types';
import { isFresh, localMayServe, mergeSessions, pickLocalSession } from './choice';

const target = (t: Partial<StreamingTarget>): StreamingTarget => ({
  kind: '', userId: '', userHandle: '', organizationId: '', organizationSlug: '', ...t,
});
const ann = { id: 'u1', handle: 'ann', name: 'Ann' };

describe('local data may serve a scope', () => {
  it.each([
    { name: 'never the global scope', scope: { kind: 'global' as const }, t: target({ kind: 'global' }), user: ann, want: false },
    { name: 'org by slug, trimmed and case-blind', scope: { kind: 'org' as const, slug: 'Team' }, t: target({ kind: 'org', organizationSlug: ' team ' }), user: null, want: true },
    { name: 'org by id', scope: { kind: 'org' as const, slug: 'x', id: 'o1' }, t: target({ kind: 'org', organizationId: 'O1' }), user: null, want: true },
    { name: 'org by the id a route names it by', scope: { kind: 'org' as const, slug: 'o1' }, t: target({ kind: 'org', organizationId: 'O1', organizationSlug: 'team' }), user: null, want: true },
    { name: 'another org', scope: { kind: 'org' as const, slug: 'team' }, t: target({ kind: 'org', organizationSlug: 'other' }), user: ann, want: false },
    { name: 'a user target for an org scope', scope: { kind: 'org' as const, slug: 'team' }, t: target({ kind: 'user', userHandle: 'team' }), user: ann, want: false },
    { name: 'own space of the signed-in user', scope: { kind: 'user' as const, handle: 'ann' }, t: target({ kind: 'user', userId: 'u1', userHandle: 'ann' }), user: ann, want: true },
    { name: 'own space, nobody signed in', scope: { kind: 'user' as const, handle: 'ann' }, t: target({ kind: 'user', userId: 'u1', userHandle: 'ann' }), user: { id: '', handle: '', name: '' }, want: false },
    { name: 'own space of another signed-in user', scope: { kind: 'user' as const, handle: 'ann' }, t: target({ kind: 'user', userId: 'u1', userHandle: 'ann' }), user: { id: 'u2', handle: 'bob', name: '' }, want: false },
    { name: 'another user scope', scope: { kind: 'user' as const, handle: 'bob' }, t: target({ kind: 'user', userId: 'u1', userHandle: 'ann' }), user: ann, want: false },
    { name: 'no target stored', scope: { kind: 'user' as const, handle: 'ann' }, t: target({}), user: ann, want: false },
  ])('$name', ({ scope, t, user, want }) => {
    expect(localMayServe(scope, t, user)).toBe(want);
  });
});

const session = (serverName: string, sourceId: string, lastUpdatedMs: number) =>
  ({ serverName, sourceId, lastUpdatedMs }) as LocalLiveSession;

describe('freshness and the shown sessions', () => {
  it.each([
    [0, false],
    [100_000 - 15_000, true],
    [100_000 - 15_001, false],
    [100_000, true],
  ])('lastUpdatedMs %d at 100000 is fresh: %s', (at, want) => {
    expect(isFresh({ lastUpdatedMs: at }, 100_000)).toBe(want);
  });

  it('lists fresh local sessions first, then cloud sessions not already shown', () => {
    const local = [session('A', 'x', 99_000), session('B', 'y', 1)];
    const cloud = [{ serverName: 'A', sourceId: 'x', from: 'cloud' }, { serverName: 'B', sourceId: 'y', from: 'cloud' }, { serverName: 'A', sourceId: 'z', from: 'cloud' }];
    const shown = mergeSessions(local, cloud, 100_000, isFresh);
    expect(shown.map((s) => `${s.serverName}/${s.sourceId}/${'from' in s ? 'cloud' : 'local'}`)).toEqual(['A/x/local', 'B/y/cloud', 'A/z/cloud']);
  });

  it('picks a fresh session by name and source, or any fresh one without a name', () => {
    const list = [session('A', 'x', 1), session('A', 'y', 99_000), session('B', 'z', 99_500)];
    expect(pickLocalSession(list, 'A', '', 100_000)?.sourceId).toBe('y');
    expect(pickLocalSession(list, 'A', 'x', 100_000)).toBeUndefined();
    expect(pickLocalSession(list, '', '', 100_000)?.sourceId).toBe('y');
    expect(pickLocalSession(list, 'C', '', 100_000)).toBeUndefined();
  });
});
