// Two laps on one distance axis: each channel resampled at the same distances, and the time
// the second lap gains or loses against the first along the lap.

export interface DistanceSample {
  distanceM: number;
  tsOffsetMs: number;
  speedKmh: number;
  throttle: number;
  brake: number;
  gear: number;
}

export interface AlignedLaps {
  distance: number[];
  speedA: number[];
  speedB: number[];
  throttleA: number[];
  throttleB: number[];
  brakeA: number[];
  brakeB: number[];
  /** Seconds B is behind A at each distance (negative: B ahead). */
  delta: number[];
}

/** Linear interpolation of `pick` at `d` over samples sorted by distance. */
function interpolator(samples: DistanceSample[]) {
  let i = 0;
  return (d: number, pick: (s: DistanceSample) => number): number => {
    while (i < samples.length - 2 && samples[i + 1].distanceM < d) i++;
    const a = samples[i];
    const b = samples[Math.min(i + 1, samples.length - 1)];
    const span = b.distanceM - a.distanceM;
    const t = span > 0 ? Math.min(1, Math.max(0, (d - a.distanceM) / span)) : 0;
    return pick(a) + (pick(b) - pick(a)) * t;
  };
}

export function alignLaps(a: DistanceSample[], b: DistanceSample[], stepM = 5): AlignedLaps | null {
  const sa = [...a].sort((x, y) => x.distanceM - y.distanceM);
  const sb = [...b].sort((x, y) => x.distanceM - y.distanceM);
  if (sa.length < 2 || sb.length < 2) return null;
  const end = Math.min(sa[sa.length - 1].distanceM, sb[sb.length - 1].distanceM);
  const start = Math.max(sa[0].distanceM, sb[0].distanceM);
  const out: AlignedLaps = { distance: [], speedA: [], speedB: [], throttleA: [], throttleB: [], brakeA: [], brakeB: [], delta: [] };
  const channels: [keyof AlignedLaps, keyof AlignedLaps, (s: DistanceSample) => number][] = [
    ['speedA', 'speedB', (s) => s.speedKmh],
    ['throttleA', 'throttleB', (s) => s.throttle * 100],
    ['brakeA', 'brakeB', (s) => s.brake * 100],
  ];
  // One interpolator per lap and channel: each walks its samples forward once.
  const ia = channels.map(() => interpolator(sa));
  const ib = channels.map(() => interpolator(sb));
  const ta = interpolator(sa);
  const tb = interpolator(sb);
  for (let d = start; d <= end; d += stepM) {
    out.distance.push(d);
    channels.forEach(([ka, kb, pick], k) => {
      out[ka].push(ia[k](d, pick));
      out[kb].push(ib[k](d, pick));
    });
    out.delta.push((tb(d, (s) => s.tsOffsetMs) - ta(d, (s) => s.tsOffsetMs)) / 1000);
  }
  return out;
}
