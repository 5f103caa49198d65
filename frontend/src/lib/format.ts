import { timestampDate, type Timestamp } from '@bufbuild/protobuf/wkt';

// How times, gaps and dates read on screen.

/** Seconds as a lap time: 1:23.456, or 23.456 under a minute; "—" when unset. */
export function lapTime(seconds: number | undefined): string {
  if (!seconds || seconds <= 0 || !Number.isFinite(seconds)) return '—';
  // Round to the millisecond first: 59.9996 s is 1:00.000, never 0:60.000 or 1:60.000.
  const ms = Math.round(seconds * 1000);
  const m = Math.floor(ms / 60_000);
  const s = ((ms - m * 60_000) / 1000).toFixed(3);
  return m > 0 ? `${m}:${s.padStart(6, '0')}` : s;
}

export const lapTimeMs = (ms: number | undefined) => lapTime(ms ? ms / 1000 : 0);

export function sectorTime(seconds: number | undefined): string {
  return !seconds || seconds <= 0 ? '' : seconds.toFixed(3);
}

export function gap(seconds: number, laps: number): string {
  if (laps > 0) return `+${laps} ${laps === 1 ? 'lap' : 'laps'}`;
  if (!seconds || seconds <= 0) return '';
  return `+${seconds.toFixed(3)}`;
}

export function dateTime(ts: Timestamp | undefined): string {
  if (!ts) return '—';
  return timestampDate(ts).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

export function durationMs(ms: number): string {
  if (!ms) return '—';
  return `${(ms / 1000).toFixed(1)} s`;
}

export const sessionTypeLabel = ['Practice', 'Qualifying 1', 'Qualifying 2', 'Qualifying 3', 'Race'];

/** "m:ss", or "h:mm:ss" from an hour on. */
export function clockText(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const ss = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}
