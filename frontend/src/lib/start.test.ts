import { describe, expect, it } from 'vitest';
import { startPath } from './start';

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
