import { create } from '@bufbuild/protobuf';
import { timestampFromMs } from '@bufbuild/protobuf/wkt';
import { describe, expect, it } from 'vitest';
import { LapTelemetrySampleSchema } from '$gen/stintra/laps/v1/laps_pb';
import { LiveTelemetrySampleSchema } from '$gen/stintra/timing/v1/live_pb';
import { cutLiveLaps, fromSaved, parseToken, pointsFromLapTelemetry, queryFromRefs, refsFromQuery, refToken, toSaved, type LapRef } from './sources';

describe('lap references', () => {
  it.each<{ ref: LapRef; token: string }>([
    { ref: { kind: 'lap', key: 'sess-1.7.3' }, token: 'sess-1.7.3' },
    { ref: { kind: 'best', keys: ['s.1.2', 's.1.4', 'x,y'] }, token: 'best:s.1.2,s.1.4,x%2Cy' },
    { ref: { kind: 'live', id: '9:12' }, token: 'live:9:12' },
  ])('$token', ({ ref, token }) => {
    expect(refToken(ref)).toBe(token);
    expect(parseToken(token)).toEqual(ref);
  });

  it.each(['', '  ', 'best:', 'live:'])('%j names no lap', (t) => expect(parseToken(t)).toBeNull());

  it.each([
    { q: 'lap=k1&lap=best:k2,k3&track=t', want: ['k1', 'best:k2,k3'] },
    { q: 'a=k1&b=k2&track=t', want: ['k1', 'k2'] },
    { q: 'lap=k1&a=k9', want: ['k1'] },
    { q: 'lap=k1&lap=k1&lap=k2', want: ['k1', 'k2'] },
    { q: 'lap=1&lap=2&lap=3&lap=4&lap=5', want: ['1', '2', '3', '4'] },
    { q: 'track=t', want: [] },
  ])('the address $q', ({ q, want }) => {
    const refs = refsFromQuery(new URLSearchParams(q));
    expect(refs.map(refToken)).toEqual(want);
    expect(refsFromQuery(new URLSearchParams(queryFromRefs(refs, 't'))).map(refToken)).toEqual(want);
  });
});

describe('saved comparisons', () => {
  const lap = (key: string): LapRef => ({ kind: 'lap', key });

  it.each<{ name: string; refs: LapRef[]; a: string; b: string; restored: string[] }>([
    { name: 'two laps', refs: [lap('k1'), lap('k2')], a: 'k1', b: 'k2', restored: ['k1', 'k2'] },
    { name: 'four laps', refs: [lap('k1'), lap('k2'), lap('k3'), lap('k4')], a: 'k1', b: 'k2', restored: ['k1', 'k2', 'k3', 'k4'] },
    { name: 'a theoretical best', refs: [{ kind: 'best', keys: ['k1', 'k2', 'k3'] }, lap('k1')], a: 'k1', b: 'k2', restored: ['best:k1,k2,k3', 'k1'] },
    { name: 'one cloud lap and a local one', refs: [{ kind: 'live', id: '1:2' }, lap('k5')], a: 'k5', b: 'k5', restored: ['k5'] },
  ])('$name', ({ refs, a, b, restored }) => {
    const saved = toSaved(refs, ['delta', 'speed', 'gear'])!;
    expect([saved.lapAKey, saved.lapBKey]).toEqual([a, b]);
    const back = fromSaved(saved);
    expect(back.refs.map(refToken)).toEqual(restored);
    expect(back.overlays).toEqual(['delta', 'speed', 'gear']);
  });

  it('cannot save only laps of the running session', () => {
    expect(toSaved([{ kind: 'live', id: '1:2' }], ['speed'])).toBeNull();
  });

  it('restores a comparison saved with two keys and older channel names', () => {
    const back = fromSaved({ lapAKey: 'k1', lapBKey: 'k2', overlays: ['speed', 'throttle', 'brake'] });
    expect(back.refs).toEqual([lap('k1'), lap('k2')]);
    expect(back.overlays).toEqual(['speed', 'throttle', 'brake']);
    expect(fromSaved({ lapAKey: 'k1', lapBKey: 'k2', overlays: [] }).overlays).toContain('delta');
  });
});

describe('cloud lap telemetry', () => {
  it('becomes points in percent, in time order, without samples that do not advance', () => {
    const s = (i: number, d: number, t: number) =>
      create(LapTelemetrySampleSchema, { sampleIndex: i, distanceM: d, tsOffsetMs: t, throttle: 0.5, brake: 1.2, steering: -0.25, gear: 4, engineRpm: 8000, speedKmh: 200, posX: 1, posZ: 2 });
    const points = pointsFromLapTelemetry([s(1, 10, 100), s(0, 0, 0), s(2, 10, 200), s(3, 20, 300)]);
    expect(points.map((p) => p.d)).toEqual([0, 10, 20]);
    expect(points[0]).toMatchObject({ throttle: 50, brake: 100, steering: -25, gear: 4, rpm: 8000, speed: 200, x: 1, z: 2 });
  });
});

describe('laps of the running session', () => {
  // A car driving along x at 50 m/s, a sample every 100 ms, a lap every 2 s; the sector number
  // steps at 0.5 s and 1.2 s into each lap.
  function drive(driverId: bigint, fromMs: number, toMs: number, lapMs = 2000) {
    const out = [];
    for (let t = fromMs; t < toMs; t += 100) {
      const into = t % lapMs;
      out.push(
        create(LiveTelemetrySampleSchema, {
          time: timestampFromMs(10_000 + t),
          driverId,
          lapNumber: Math.floor(t / lapMs) + 1,
          currentSector: into < 500 ? 1 : into < 1200 ? 2 : 0,
          position: { x: (into / 1000) * 50, y: 0, z: 0 },
          localVelocity: { x: 0, y: 0, z: 50 },
          throttle: 1,
          gear: 5,
        }),
      );
    }
    return out;
  }

  it.each([
    { name: 'a lap whose start and end were seen', from: 0, to: 6000, want: [2] },
    { name: 'none without the next lap begun', from: 0, to: 3900, want: [] },
    { name: 'not one whose start was lost', from: 2500, to: 6500, want: [3] },
    { name: 'every whole lap', from: 0, to: 8100, want: [2, 3, 4] },
  ])('$name', ({ from, to, want }) => {
    expect(cutLiveLaps(drive(7n, from, to)).map((l) => l.lapNumber)).toEqual(want);
  });

  it('measures time, distance and sectors of a lap', () => {
    const [lap] = cutLiveLaps(drive(7n, 0, 6000).reverse());
    expect(lap.lapTimeMs).toBe(2000);
    expect(lap.sectorsMs).toEqual([500, 700, 800]);
    expect(lap.points[0]).toMatchObject({ d: 0, t: 0, throttle: 100, gear: 5 });
    expect(lap.points[lap.points.length - 1].d).toBeCloseTo(95);
    expect(lap.points[1].speed).toBeCloseTo(180);
  });

  it('keeps drivers apart', () => {
    const laps = cutLiveLaps([...drive(2n, 0, 6000), ...drive(1n, 0, 6000, 1500)]);
    expect(laps.map((l) => [l.driverId, l.lapNumber])).toEqual([
      [1n, 2],
      [1n, 3],
      [2n, 2],
    ]);
  });
});
