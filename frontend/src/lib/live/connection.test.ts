import { describe, expect, it } from 'vitest';
import { connectionView, kCloudStaleMs, kLocalStaleMs } from './connection';
import type { FeedStatus } from './source';

const feed = (origin: FeedStatus['origin'], state: FeedStatus['state'], change: Partial<FeedStatus> = {}): FeedStatus => ({
  origin,
  state,
  lastMessageAt: 0,
  reconnects: 0,
  error: '',
  ...change,
});

const now = 1_000_000;

describe('connection view', () => {
  it.each([
    ['nothing known yet', [null, null], 0, 'connecting', 'Connecting…'],
    ['one feed still connecting', [feed('local', 'open'), feed('local', 'connecting')], now, 'connecting', 'Connecting…'],
    ['local and fresh', [feed('local', 'open'), feed('local', 'open')], now - kLocalStaleMs, 'local', 'Local simulator'],
    ['local and silent', [feed('local', 'open'), feed('local', 'open')], now - kLocalStaleMs - 62_000, 'stale', 'Stale since 1:05'],
    ['cloud and fresh', [feed('cloud', 'open', { lastMessageAt: now - 500 }), feed('cloud', 'open', { lastMessageAt: now - kCloudStaleMs - 1 })], 0, 'cloud', 'Cloud'],
    ['cloud and silent', [feed('cloud', 'open', { lastMessageAt: now - kCloudStaleMs - 1000 })], 0, 'stale', 'Stale since 0:11'],
    ['a cloud feed retrying', [feed('cloud', 'open', { lastMessageAt: now }), feed('cloud', 'reconnecting', { reconnects: 3, error: 'down' })], 0, 'reconnecting', 'Reconnecting… (3)'],
    ['a failed feed wins over a retrying one', [feed('cloud', 'reconnecting'), feed('cloud', 'error', { error: 'permission denied' })], 0, 'error', 'Connection failed'],
    ['a stream that ended', [feed('cloud', 'closed')], 0, 'closed', 'Connection closed'],
  ] as const)('%s', (_name, feeds, localUpdatedMs, kind, text) => {
    const v = connectionView([...feeds], localUpdatedMs, now);
    expect([v.kind, v.text]).toEqual([kind, text]);
  });

  it('carries the failure to the page', () => {
    expect(connectionView([feed('cloud', 'error', { error: 'permission denied' })], 0, now).detail).toBe('permission denied');
    expect(connectionView([feed('local', 'reconnecting', { reconnects: 1, error: 'bridge closed' })], 0, now).detail).toBe(
      'Local simulator connection lost: bridge closed',
    );
  });
});
