import { describe, expect, it } from 'vitest';
import { alignLaps, type DistanceSample } from './compare';

// A lap at constant speed: `mps` metres per second over `length` metres, a sample every 10 m.
function lap(mps: number, length = 100): DistanceSample[] {
  const out: DistanceSample[] = [];
  for (let d = 0; d <= length; d += 10) out.push({ distanceM: d, tsOffsetMs: (d / mps) * 1000, speedKmh: mps * 3.6, throttle: 1, brake: 0, gear: 3 });
  return out;
}

describe('aligning two laps by distance', () => {
  it('gives the time lost along the lap and resampled channels', () => {
    const aligned = alignLaps(lap(50), lap(40), 25)!;
    expect(aligned.distance).toEqual([0, 25, 50, 75, 100]);
    // At 100 m: 2.5 s against 2.0 s.
    expect(aligned.delta.map((x) => Number(x.toFixed(3)))).toEqual([0, 0.125, 0.25, 0.375, 0.5]);
    expect(aligned.speedA[2]).toBeCloseTo(180);
    expect(aligned.speedB[2]).toBeCloseTo(144);
    expect(aligned.throttleA[0]).toBe(100);
  });

  it('uses only the distance both laps cover, whatever order the samples came in', () => {
    const aligned = alignLaps(lap(50, 100).reverse(), lap(50, 60), 20)!;
    expect(aligned.distance).toEqual([0, 20, 40, 60]);
    expect(aligned.delta.every((x) => Math.abs(x) < 1e-9)).toBe(true);
  });

  it('needs two samples in each lap', () => {
    expect(alignLaps(lap(50).slice(0, 1), lap(50))).toBeNull();
  });
});
