import { clockText } from '$lib/format';
import type { FeedStatus, Origin } from './feed_status';

// What the live page says about where its data comes from and whether it is still coming: the
// local simulator, the cloud, a connection being made again, or data that stopped arriving.

/** The simulator writes many times a second: a few seconds without a write is a stall. */
export const kLocalStaleMs = 3_000;
/** The cloud sends only changes: moving cars change every message, so ten quiet seconds is a stall. */
export const kCloudStaleMs = 10_000;

export type ConnectionKind = 'connecting' | 'local' | 'cloud' | 'reconnecting' | 'stale' | 'error' | 'closed';

export interface ConnectionView {
  kind: ConnectionKind;
  origin: Origin | null;
  text: string;
  /** A longer sentence for a tooltip or an error state. */
  detail: string;
}

const sourceName = (origin: Origin) => (origin === 'local' ? 'Local simulator' : 'Cloud');

/**
 * The state of the page's feeds taken together. `localUpdatedMs` is when the simulator last
 * wrote (the local session's time); cloud feeds are judged by their last message.
 */
export function connectionView(feeds: (FeedStatus | null)[], localUpdatedMs: number, nowMs: number): ConnectionView {
  const known = feeds.filter((f): f is FeedStatus => f !== null);
  const failed = known.find((f) => f.state === 'error');
  if (failed) return { kind: 'error', origin: failed.origin, text: 'Connection failed', detail: failed.error || 'The live data could not be loaded.' };
  const retrying = known.find((f) => f.state === 'reconnecting');
  if (retrying) {
    const why = retrying.error ? `: ${retrying.error}` : '';
    return { kind: 'reconnecting', origin: retrying.origin, text: `Reconnecting… (${retrying.reconnects})`, detail: `${sourceName(retrying.origin)} connection lost${why}` };
  }
  const closed = known.find((f) => f.state === 'closed');
  if (closed) return { kind: 'closed', origin: closed.origin, text: 'Connection closed', detail: 'The live stream ended.' };
  const open = known.filter((f) => f.state === 'open');
  if (open.length === 0 || open.length < known.length) return { kind: 'connecting', origin: known[0]?.origin ?? null, text: 'Connecting…', detail: '' };
  const origin = open[0].origin;
  const last = origin === 'local' ? localUpdatedMs : Math.max(...open.map((f) => f.lastMessageAt));
  const staleAfter = origin === 'local' ? kLocalStaleMs : kCloudStaleMs;
  if (last > 0 && nowMs - last > staleAfter) {
    const since = clockText(nowMs - last);
    return { kind: 'stale', origin, text: `Stale since ${since}`, detail: `${sourceName(origin)}: no new data for ${since}.` };
  }
  return { kind: origin, origin, text: sourceName(origin), detail: origin === 'local' ? 'Live data from the simulator on this PC.' : 'Live data from the cloud.' };
}
