import { describe, expect, it } from 'vitest';
import { localStartPath, startPath } from './start';

const me = { id: 'u-1', nickname: 'ann' };
const scope = (kind: string, slug = '', handle = '') => ({ kind, slug, handle });

describe('start redirect', () => {
  it.each([
    { name: 'own user scope', last: scope('user', '', 'ann'), user: me, orgs: [], want: '/u/ann/sessions' },
    { name: 'an organisation the user belongs to', last: scope('org', 'team'), user: me, orgs: ['team'], want: '/o/team/live' },
    { name: 'global', last: scope('global'), user: me, orgs: [], want: '/g/leaderboards' },
    { name: 'an organisation the user left', last: scope('org', 'old'), user: me, orgs: ['team'], want: '/u/ann/sessions' },
    { name: 'another user scope', last: scope('user', '', 'bob'), user: me, orgs: [], want: '/u/ann/sessions' },
    { name: 'no nickname: the identifier is the handle', last: scope('user', '', 'u-1'), user: { id: 'u-1', nickname: '' }, orgs: [], want: '/u/u-1/sessions' },
    { name: 'a user without any handle', last: null, user: { id: '', nickname: '' }, orgs: [], want: '/discover' },
    { name: 'nobody signed in, even with a global last scope', last: scope('global'), user: null, orgs: [], want: '/discover' },
  ])('$name', ({ last, user, orgs, want }) => {
    expect(startPath(last, user, orgs)).toBe(want);
  });
});

describe('start without the cloud', () => {
  const now = 1_000_000;
  const streaming = [{ serverName: 'Race', sourceId: 'rf2:1', lastUpdatedMs: now - 1000 }] as never[];
  const silent = [{ serverName: 'Race', sourceId: 'rf2:1', lastUpdatedMs: now - 20_000 }] as never[];
  const userTarget = { kind: 'user', userId: 'u-1', userHandle: 'ann', organizationId: '', organizationSlug: '' };
  const orgTarget = { kind: 'org', userId: '', userHandle: '', organizationId: 'o-9', organizationSlug: 'night-league' };
  const ann = { id: 'u-1', handle: 'ann', name: 'Ann' };
  const nobody = { id: '', handle: '', name: '' };

  it.each([
    { name: 'own space while a simulator streams', target: userTarget, user: ann, sessions: streaming, want: '/u/ann/live' },
    { name: 'an organisation target, whoever is signed in', target: orgTarget, user: nobody, sessions: streaming, want: '/o/night-league/live' },
    { name: 'own space, but signed out', target: userTarget, user: nobody, sessions: streaming, want: null },
    { name: 'a simulator gone silent', target: userTarget, user: ann, sessions: silent, want: null },
    { name: 'no streaming target', target: null, user: ann, sessions: streaming, want: null },
  ])('$name', ({ target, user, sessions, want }) => {
    expect(localStartPath(target, user, sessions, now)).toBe(want);
  });
});
