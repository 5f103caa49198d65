import { create } from '@bufbuild/protobuf';
import { LivePositionSchema, LiveTableUpdateSchema, type LivePosition, type LiveTable } from '$gen/stintra/timing/v1/live_pb';
import type { PositionTrack, TimingEvent, TrackMap } from '$gen/stintra/timing/v1/timing_pb';
import { reduceTable } from './cloud/reducers';

// A replay chunk at a moment: the base table with every timing event up to that moment applied,
// and each car's place along the lap.

export function tableAt(base: LiveTable, events: TimingEvent[], offsetSec: number): LiveTable {
  const due = events.filter((e) => e.offsetSec <= offsetSec && e.upsert).sort((x, y) => x.offsetSec - y.offsetSec);
  if (due.length === 0) return base;
  const update = create(LiveTableUpdateSchema, {
    payload: { case: 'delta', value: { upserts: due.map((e) => e.upsert!) } },
  });
  return reduceTable(base, update) ?? base;
}

/** A car is shown this long after its last known place, no longer: it has left the track. */
export const kStaleSec = 5;

/**
 * The progress (0..1 of a lap) of a car at `offsetSec`, interpolated between its known places;
 * undefined before the first and once the last is older than kStaleSec. Places may carry the lap
 * number in their whole part (5.25: a quarter into lap 5); only the fraction is the place.
 */
export function progressAt(track: PositionTrack, offsetSec: number): number | undefined {
  const t = track.offsetSecs;
  if (t.length === 0 || offsetSec < t[0]) return undefined;
  let i = 0;
  while (i < t.length - 1 && t[i + 1] <= offsetSec) i++;
  const fraction = (p: number) => ((p % 1) + 1) % 1;
  if (i === t.length - 1) return offsetSec - t[i] <= kStaleSec ? fraction(track.progress[i]) : undefined;
  const a = track.progress[i];
  let b = track.progress[i + 1];
  if (b < a) b += Math.ceil(a - b); // crossed the line between the two points
  const f = (offsetSec - t[i]) / (t[i + 1] - t[i] || 1);
  return fraction(a + (b - a) * f);
}

/** A point on the track map's centre line at a lap progress. */
export function pointOnTrack(map: TrackMap, progress: number): { x: number; z: number } | undefined {
  const n = map.xs.length;
  if (n < 2) return undefined;
  const p = map.progress.length === n ? map.progress : map.xs.map((_, i) => i / n);
  let i = 0;
  while (i < n - 1 && p[i + 1] <= progress) i++;
  const j = (i + 1) % n;
  const span = (j === 0 ? 1 : p[j]) - p[i];
  const f = span > 0 ? (progress - p[i]) / span : 0;
  return { x: map.xs[i] + (map.xs[j] - map.xs[i]) * f, z: map.zs[i] + (map.zs[j] - map.zs[i]) * f };
}

export function positionsAt(tracks: PositionTrack[], map: TrackMap | undefined, offsetSec: number): LivePosition[] {
  if (!map) return [];
  const out: LivePosition[] = [];
  for (const track of tracks) {
    const progress = progressAt(track, offsetSec);
    const point = progress === undefined ? undefined : pointOnTrack(map, progress);
    if (point) out.push(create(LivePositionSchema, { driverId: track.driverId, x: point.x, z: point.z }));
  }
  return out;
}
