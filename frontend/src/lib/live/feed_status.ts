import type { StreamStatus } from '$lib/cloud/streams';

// How one live subscription's data is reaching the page, from the local simulator's reads or a
// cloud stream, in one shape the page can judge.

export type Origin = 'local' | 'cloud';

/** How one subscription's data is reaching the page. */
export interface FeedStatus {
  origin: Origin;
  state: 'connecting' | 'open' | 'reconnecting' | 'error' | 'closed';
  /** When the last message came (cloud streams; Unix ms), 0 before the first. */
  lastMessageAt: number;
  reconnects: number;
  error: string;
}

export type OnFeedStatus = (status: FeedStatus) => void;

export const feedStatus = (origin: Origin, state: FeedStatus['state'], change: Partial<FeedStatus> = {}): FeedStatus => ({
  origin,
  state,
  lastMessageAt: 0,
  reconnects: 0,
  error: '',
  ...change,
});

function fromStream(s: StreamStatus): FeedStatus | null {
  if (s.status === 'idle') return null;
  return feedStatus('cloud', s.status, { lastMessageAt: s.lastMessageAt, reconnects: s.reconnects, error: s.error });
}

/** A stream listener's status callback that passes on what the page needs to hear. */
export const cloudStatus = (onStatus?: OnFeedStatus) =>
  onStatus &&
  ((s: StreamStatus) => {
    const status = fromStream(s);
    if (status) onStatus(status);
  });
