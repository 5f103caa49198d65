import { describe, expect, it } from 'vitest';
import {
  bestSectors,
  cleanTrace,
  deltaSeconds,
  distanceGrid,
  nearestIndex,
  resample,
  sectorBoundaries,
  sectorTable,
  sectorTimesAt,
  spliceSectors,
  type LapPoint,
} from './compare';

const pt = (d: number, t: number, extra: Partial<LapPoint> = {}): LapPoint => ({
  d,
  t,
  x: d,
  z: 0,
  speed: 100,
  throttle: 100,
  brake: 0,
  steering: 0,
  gear: 3,
  rpm: 7000,
  ...extra,
});

/** A lap at constant speed: `mps` metres a second over `length` metres, a sample every `every` metres. */
function lap(mps: number, length = 100, every = 10): LapPoint[] {
  const out: LapPoint[] = [];
  for (let d = 0; d <= length + 1e-9; d += every) out.push(pt(d, (d / mps) * 1000, { speed: mps * 3.6 }));
  return out;
}

/** A lap driven at a different speed in each part: `[metres, m/s]` pairs. */
function pieces(...parts: [number, number][]): LapPoint[] {
  const out: LapPoint[] = [pt(0, 0)];
  let d = 0;
  let t = 0;
  for (const [len, mps] of parts) {
    for (let i = 1; i <= 10; i++) out.push(pt(d + (len * i) / 10, t + ((len * i) / 10 / mps) * 1000, { speed: mps * 3.6 }));
    d += len;
    t += (len / mps) * 1000;
  }
  return out;
}

const round = (xs: (number | null)[], digits = 3) => xs.map((x) => (x === null ? null : Number(x.toFixed(digits))));

describe('distance grid', () => {
  it.each([
    { length: 100, step: 25, want: [0, 25, 50, 75, 100] },
    { length: 90, step: 25, want: [0, 25, 50, 75, 90] },
    { length: 5, step: 5, want: [0, 5] },
    { length: 0, step: 5, want: [] },
    { length: 100, step: 0, want: [] },
    { length: Number.NaN, step: 5, want: [] },
  ])('$length m every $step m', ({ length, step, want }) => {
    expect(distanceGrid(length, step)).toEqual(want);
  });
});

describe('cleaning a trace', () => {
  it.each([
    { name: 'sorts by time', in: [pt(20, 200), pt(0, 0), pt(10, 100)], want: [0, 10, 20] },
    { name: 'drops a car standing still', in: [pt(0, 0), pt(10, 100), pt(10, 200), pt(20, 300)], want: [0, 10, 20] },
    { name: 'drops distance going backwards', in: [pt(0, 0), pt(10, 100), pt(8, 150), pt(20, 300)], want: [0, 10, 20] },
    { name: 'drops samples without a distance', in: [pt(0, 0), pt(Number.NaN, 50), pt(10, 100)], want: [0, 10] },
  ])('$name', ({ in: input, want }) => {
    expect(cleanTrace(input).map((p) => p.d)).toEqual(want);
  });
});

describe('resampling onto the grid', () => {
  it('interpolates every channel between samples but keeps the gear of the sample before', () => {
    const r = resample([pt(0, 0, { speed: 100, gear: 2 }), pt(10, 1000, { speed: 200, gear: 3 })], [0, 2.5, 10], 10);
    expect(r.channels.speed).toEqual([100, 125, 200]);
    expect(r.t).toEqual([0, 250, 1000]);
    expect(r.channels.gear).toEqual([2, 2, 3]);
    expect(r.x).toEqual([0, 2.5, 10]);
  });

  it('stretches a lap measured on a longer line to the grid length', () => {
    // The same 4 s lap measured as 110 m: at half the grid's 100 m it is half way round.
    const r = resample(lap(27.5, 110, 11), [0, 50, 100], 100);
    expect(round(r.t, 1)).toEqual([0, 2000, 4000]);
  });

  it('reads null where the lap has no samples', () => {
    const r = resample([pt(10, 0), pt(20, 1000)], [0, 10, 20, 30], 20);
    expect(r.t).toEqual([null, 0, 1000, null]);
    expect(r.channels.speed[0]).toBeNull();
  });
});

describe('delta-time', () => {
  it.each([
    { name: 'slower lap loses steadily', ref: lap(50), other: lap(40), want: [0, 0.125, 0.25, 0.375, 0.5] },
    { name: 'faster lap gains', ref: lap(40), other: lap(50), want: [0, -0.125, -0.25, -0.375, -0.5] },
    { name: 'same lap is level', ref: lap(50), other: lap(50), want: [0, 0, 0, 0, 0] },
    // Slower in the first half only: the loss stops growing half way.
    { name: 'loses then holds', ref: pieces([50, 50], [50, 50]), other: pieces([50, 25], [50, 50]), want: [0, 0.5, 1, 1, 1] },
  ])('$name', ({ ref, other, want }) => {
    const grid = distanceGrid(100, 25);
    expect(round(deltaSeconds(resample(ref, grid, 100).t, resample(other, grid, 100).t))).toEqual(want);
  });

  it('is null where either lap is unknown', () => {
    expect(deltaSeconds([0, 1000, null], [null, 1500, 2000])).toEqual([null, 0.5, null]);
  });
});

describe('nearest grid index', () => {
  it.each([
    { d: -5, want: 0 },
    { d: 0, want: 0 },
    { d: 12, want: 1 },
    { d: 13, want: 1 },
    { d: 18, want: 2 },
    { d: 500, want: 4 },
  ])('$d m → $want', ({ d, want }) => {
    expect(nearestIndex([0, 10, 20, 30, 40], d)).toBe(want);
  });
});

describe('sectors on a trace', () => {
  // 100 m at 10 m/s, then 100 m at 20 m/s, then 100 m at 10 m/s: sectors 10 s, 5 s, 10 s.
  const trace = pieces([100, 10], [100, 20], [100, 10]);

  it('finds where the clock read each sector end', () => {
    expect(round(sectorBoundaries(trace, [10_000, 5_000, 10_000]), 1)).toEqual([100, 200]);
    expect(round(sectorBoundaries(trace, [5_000, 10_000, 10_000]), 1)).toEqual([50, 200]);
  });

  it('leaves out a crossing after the last sample', () => {
    expect(round(sectorBoundaries(trace, [24_000, 2_000, 1]), 1)).toEqual([290]);
  });

  it('reads sector times back off the trace', () => {
    expect(sectorTimesAt(trace, [100, 200])).toEqual([10_000, 5_000, 10_000]);
    expect(sectorTimesAt(trace, [400])).toEqual([]);
    expect(sectorTimesAt([pt(0, 0)], [1])).toEqual([]);
  });
});

describe('sector table', () => {
  it.each([
    {
      name: 'against the first lap',
      laps: [
        { sectorsMs: [30_000, 40_000, 30_000], lapTimeMs: 100_000 },
        { sectorsMs: [29_500, 40_700, 30_000], lapTimeMs: 100_200 },
      ],
      ref: 0,
      deltas: [
        [0, 0, 0],
        [-500, 700, 0],
      ],
      lapDeltas: [0, 200],
      fastest: [1, 0, 0],
    },
    {
      name: 'against another lap, one sector unknown',
      laps: [
        { sectorsMs: [30_000, 0, 30_000], lapTimeMs: 0 },
        { sectorsMs: [31_000, 40_000, 29_000], lapTimeMs: 100_000 },
      ],
      ref: 1,
      deltas: [
        [-1000, null, 1000],
        [0, 0, 0],
      ],
      lapDeltas: [null, 0],
      fastest: [0, 1, 1],
    },
    {
      name: 'laps with fewer sectors',
      laps: [{ sectorsMs: [], lapTimeMs: 90_000 }, { sectorsMs: [45_000, 45_000], lapTimeMs: 90_500 }],
      ref: 0,
      deltas: [
        [null, null],
        [null, null],
      ],
      lapDeltas: [0, 500],
      fastest: [1, 1],
    },
  ])('$name', ({ laps, ref, deltas, lapDeltas, fastest }) => {
    const t = sectorTable(laps, ref);
    expect(t.deltas).toEqual(deltas);
    expect(t.lapDeltas).toEqual(lapDeltas);
    expect(t.fastest).toEqual(fastest);
  });
});

describe('theoretical best', () => {
  it.each([
    {
      name: 'each sector from the lap best in it',
      laps: [
        { key: 'a', sectorsMs: [30_000, 41_000, 30_500], valid: true },
        { key: 'b', sectorsMs: [30_400, 40_000, 30_900], valid: true },
        { key: 'c', sectorsMs: [30_100, 40_500, 30_200], valid: true },
      ],
      want: { from: ['a', 'b', 'c'], sectorsMs: [30_000, 40_000, 30_200], lapTimeMs: 100_200 },
    },
    {
      name: 'leaves out invalid laps and laps with a sector untimed',
      laps: [
        { key: 'cut', sectorsMs: [20_000, 20_000, 20_000], valid: false },
        { key: 'partial', sectorsMs: [29_000, 0, 30_000], valid: true },
        { key: 'ok', sectorsMs: [30_000, 40_000, 30_000], valid: true },
      ],
      want: { from: ['ok', 'ok', 'ok'], sectorsMs: [30_000, 40_000, 30_000], lapTimeMs: 100_000 },
    },
    {
      name: 'the first lap wins a tie',
      laps: [
        { key: 'x', sectorsMs: [1, 2, 3], valid: true },
        { key: 'y', sectorsMs: [1, 2, 3], valid: true },
      ],
      want: { from: ['x', 'x', 'x'], sectorsMs: [1, 2, 3], lapTimeMs: 6 },
    },
    { name: 'nothing usable', laps: [{ key: 'cut', sectorsMs: [1, 2, 3], valid: false }], want: null },
  ])('$name', ({ laps, want }) => {
    expect(bestSectors(laps)).toEqual(want);
  });

  it('splices the sectors into one lap whose clock reads the sum of the best sectors', () => {
    // Lap A is quick in sector 1 (10 m/s against 5), lap B in sectors 2 and 3.
    const a = pieces([100, 10], [100, 5], [100, 5]);
    const b = pieces([100, 5], [100, 10], [100, 10]);
    const sa = [10_000, 20_000, 20_000];
    const sb = [20_000, 10_000, 10_000];
    const best = spliceSectors([
      { points: a, sectorsMs: sa },
      { points: b, sectorsMs: sb },
      { points: b, sectorsMs: sb },
    ]);
    expect(best[0]).toMatchObject({ d: 0, t: 0 });
    const end = best[best.length - 1];
    expect(end.d).toBeCloseTo(300);
    expect(end.t).toBeCloseTo(30_000);
    // Time and distance keep increasing across the joints, with no doubled point.
    for (let i = 1; i < best.length; i++) {
      expect(best[i].d).toBeGreaterThan(best[i - 1].d);
      expect(best[i].t).toBeGreaterThan(best[i - 1].t);
    }
    // Half way through sector 2 (150 m) the spliced lap has driven 10 s + 5 s.
    const grid = [0, 100, 150, 200, 300];
    expect(round(resample(best, grid, 300).t, 0)).toEqual([0, 10_000, 15_000, 20_000, 30_000]);
    // Its speed there is lap B's.
    expect(resample(best, [150], 300).channels.speed[0]).toBeCloseTo(36);
  });

  it('cuts a sector where its own lap crossed the lines, wherever that was', () => {
    // Lap B's first sector ends at 150 m: its second sector is 150–200 m, laid at 100 m on.
    const a = pieces([100, 10], [200, 10]);
    const b = pieces([150, 10], [50, 10], [100, 10]);
    const best = spliceSectors([
      { points: a, sectorsMs: [10_000, 10_000, 10_000] },
      { points: b, sectorsMs: [15_000, 5_000, 10_000] },
      { points: a, sectorsMs: [10_000, 10_000, 10_000] },
    ]);
    expect(best[best.length - 1].d).toBeCloseTo(250);
    expect(best[best.length - 1].t).toBeCloseTo(25_000);
  });
});
