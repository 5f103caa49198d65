// Laps on one distance axis: every lap's channels read at the same distances, the time each
// lap gains or loses against a reference lap along the way, sector deltas, and a theoretical
// best lap spliced together from the best sectors of several laps.

/** One telemetry sample of a lap. */
export interface LapPoint {
  /** Metres from the lap's first sample. */
  d: number;
  /** Milliseconds into the lap. */
  t: number;
  x: number;
  z: number;
  speed: number;
  /** Percent, 0–100. */
  throttle: number;
  /** Percent, 0–100. */
  brake: number;
  /** Percent of full lock, −100 (left) to 100 (right). */
  steering: number;
  gear: number;
  rpm: number;
}

export const kChannels = ['speed', 'throttle', 'brake', 'steering', 'gear', 'rpm'] as const;
export type Channel = (typeof kChannels)[number];

const kNumeric = ['d', 't', 'x', 'z', 'speed', 'throttle', 'brake', 'steering', 'rpm'] as const;

/**
 * The samples in time order, with distance strictly increasing: a car standing still or a
 * sample whose distance went backwards would make the time at a distance ambiguous. Samples
 * with a missing distance or time are dropped.
 */
export function cleanTrace(points: readonly LapPoint[]): LapPoint[] {
  const sorted = points.filter((p) => Number.isFinite(p.d) && Number.isFinite(p.t)).sort((a, b) => a.t - b.t);
  const out: LapPoint[] = [];
  for (const p of sorted) if (out.length === 0 || p.d > out[out.length - 1].d) out.push(p);
  return out;
}

/** The distance a lap's samples span. */
export const traceLength = (points: readonly LapPoint[]) => (points.length ? points[points.length - 1].d : 0);

/** Distances from 0 to `lengthM` every `stepM`, the end itself included. */
export function distanceGrid(lengthM: number, stepM: number): number[] {
  if (!(lengthM > 0) || !(stepM > 0)) return [];
  const out: number[] = [];
  const n = Math.floor(lengthM / stepM + 1e-9);
  for (let i = 0; i <= n; i++) out.push(i * stepM);
  if (lengthM - n * stepM > 1e-6) out.push(lengthM);
  return out;
}

/** A point between `a` and `b`: numbers in proportion, the gear of the earlier sample. */
function between(a: LapPoint, b: LapPoint, f: number): LapPoint {
  if (f >= 1) return { ...b };
  const p = { ...a };
  for (const k of kNumeric) p[k] = a[k] + (b[k] - a[k]) * f;
  return p;
}

/** The point at `value` of `key` (distance or time) over points in which that key increases; none outside them. */
function pointAt(points: readonly LapPoint[], key: 'd' | 't', value: number): LapPoint | undefined {
  if (points.length === 0 || value < points[0][key] || value > points[points.length - 1][key]) return undefined;
  let lo = 0;
  let hi = points.length - 1;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (points[mid][key] <= value) lo = mid;
    else hi = mid;
  }
  const a = points[lo];
  const b = points[hi];
  const span = b[key] - a[key];
  return span > 0 ? between(a, b, (value - a[key]) / span) : { ...a };
}

export type Series = (number | null)[];

export interface Resampled {
  /** Milliseconds into the lap at each grid distance. */
  t: Series;
  x: Series;
  z: Series;
  channels: Record<Channel, Series>;
}

/**
 * A lap read at every grid distance. Each lap measures its own distance along its own line,
 * so a lap that spans a different distance is stretched to `lengthM` first; without that a
 * lap on a longer line would seem to lose time all the way round. Distances the lap does not
 * cover read null.
 */
export function resample(points: readonly LapPoint[], grid: readonly number[], lengthM: number): Resampled {
  const own = traceLength(points);
  const scale = lengthM > 0 && own > 0 ? own / lengthM : 1;
  const out: Resampled = { t: [], x: [], z: [], channels: { speed: [], throttle: [], brake: [], steering: [], gear: [], rpm: [] } };
  for (const g of grid) {
    // The grid's end is the lap's end, whatever rounding the stretch makes.
    const p = pointAt(points, 'd', Math.abs(g - lengthM) < 1e-6 ? own : g * scale);
    out.t.push(p ? p.t : null);
    out.x.push(p ? p.x : null);
    out.z.push(p ? p.z : null);
    for (const c of kChannels) out.channels[c].push(p ? p[c] : null);
  }
  return out;
}

/** Seconds `lap` is behind `ref` at each grid distance (negative: ahead); null where either is unknown. */
export function deltaSeconds(ref: Series, lap: Series): Series {
  return lap.map((t, i) => (t === null || ref[i] === null || ref[i] === undefined ? null : (t - ref[i]!) / 1000));
}

/** The index of the grid distance nearest `d`. */
export function nearestIndex(grid: readonly number[], d: number): number {
  if (grid.length === 0) return -1;
  let lo = 0;
  let hi = grid.length - 1;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (grid[mid] <= d) lo = mid;
    else hi = mid;
  }
  return Math.abs(grid[hi] - d) < Math.abs(d - grid[lo]) ? hi : lo;
}

/** Sector times are known when every sector has one above zero. */
export const hasSectors = (sectorsMs: readonly number[]) => sectorsMs.length > 0 && sectorsMs.every((s) => s > 0);

/**
 * Where a lap crossed its sector lines: the distance at which its clock read the end of each
 * sector but the last. A crossing outside the samples is left out.
 */
export function sectorBoundaries(points: readonly LapPoint[], sectorsMs: readonly number[]): number[] {
  const out: number[] = [];
  let end = 0;
  for (const s of sectorsMs.slice(0, -1)) {
    end += s;
    const p = pointAt(points, 't', end);
    if (p) out.push(p.d);
  }
  return out;
}

/**
 * Sector times read off a lap's trace at the given boundary distances (its own distance, not
 * stretched): for laps whose sector times were not reported.
 */
export function sectorTimesAt(points: readonly LapPoint[], boundariesM: readonly number[]): number[] {
  if (points.length < 2) return [];
  const times = [0];
  for (const b of boundariesM) {
    const p = pointAt(points, 'd', b);
    if (!p) return [];
    times.push(p.t);
  }
  times.push(points[points.length - 1].t);
  return times.slice(1).map((t, i) => Math.round(t - times[i]));
}

export interface SectorTable {
  /** Per lap and sector, milliseconds against the reference lap's sector; null when either is unknown. */
  deltas: (number | null)[][];
  /** Per lap, lap time against the reference's. */
  lapDeltas: (number | null)[];
  /** Per sector, the index of the fastest lap in it, or −1. */
  fastest: number[];
}

export function sectorTable(laps: readonly { sectorsMs: readonly number[]; lapTimeMs: number }[], ref = 0): SectorTable {
  const count = Math.max(0, ...laps.map((l) => l.sectorsMs.length));
  const r = laps[ref];
  const known = (v: number | undefined): v is number => v !== undefined && v > 0;
  const diff = (a: number | undefined, b: number | undefined) => (known(a) && known(b) ? a - b : null);
  const fastest: number[] = [];
  for (let s = 0; s < count; s++) {
    let best = -1;
    laps.forEach((l, i) => {
      if (known(l.sectorsMs[s]) && (best < 0 || l.sectorsMs[s] < laps[best].sectorsMs[s])) best = i;
    });
    fastest.push(best);
  }
  return {
    deltas: laps.map((l) => Array.from({ length: count }, (_, s) => diff(l.sectorsMs[s], r?.sectorsMs[s]))),
    lapDeltas: laps.map((l) => diff(l.lapTimeMs, r?.lapTimeMs)),
    fastest,
  };
}

export interface SectorSource {
  key: string;
  sectorsMs: readonly number[];
  valid: boolean;
}

export interface BestSectors {
  /** Per sector, the key of the lap it comes from. */
  from: string[];
  sectorsMs: number[];
  lapTimeMs: number;
}

/**
 * The best time of each sector among valid laps with every sector timed (the first lap wins a
 * tie); none when no lap qualifies.
 */
export function bestSectors(laps: readonly SectorSource[]): BestSectors | null {
  const usable = laps.filter((l) => l.valid && hasSectors(l.sectorsMs));
  if (usable.length === 0) return null;
  const count = Math.min(...usable.map((l) => l.sectorsMs.length));
  const from: string[] = [];
  const sectorsMs: number[] = [];
  for (let s = 0; s < count; s++) {
    let best = usable[0];
    for (const l of usable) if (l.sectorsMs[s] < best.sectorsMs[s]) best = l;
    from.push(best.key);
    sectorsMs.push(best.sectorsMs[s]);
  }
  return { from, sectorsMs, lapTimeMs: sectorsMs.reduce((a, b) => a + b, 0) };
}

/**
 * One lap made of sectors of others: sector k is cut from `parts[k]` between the times its own
 * clock read the start and the end of that sector, and laid after the sectors before it, in
 * distance and in time. The result's clock therefore reads the sum of the parts' sector times.
 * The last sector runs to the end of its lap's samples.
 */
export function spliceSectors(parts: readonly { points: readonly LapPoint[]; sectorsMs: readonly number[] }[]): LapPoint[] {
  const out: LapPoint[] = [];
  let d0 = 0;
  let t0 = 0;
  parts.forEach((part, k) => {
    const pts = part.points;
    if (pts.length < 2) return;
    const startT = part.sectorsMs.slice(0, k).reduce((a, b) => a + b, 0);
    const last = k === parts.length - 1;
    const endT = last ? pts[pts.length - 1].t : startT + part.sectorsMs[k];
    const a = pointAt(pts, 't', Math.max(startT, pts[0].t));
    const b = pointAt(pts, 't', Math.min(endT, pts[pts.length - 1].t));
    if (!a || !b) return;
    const inside = pts.filter((p) => p.t > a.t && p.t < b.t);
    const seg = [a, ...inside, b];
    // The joint: the previous sector's end point and this one's start share a place.
    if (out.length) seg.shift();
    for (const p of seg) out.push({ ...p, d: d0 + (p.d - a.d), t: t0 + (p.t - a.t) });
    d0 += b.d - a.d;
    t0 += b.t - a.t;
  });
  return out;
}
