import { create } from '@bufbuild/protobuf';
import { describe, expect, it } from 'vitest';
import { LiveTableSchema } from '$gen/stintra/timing/v1/live_pb';
import { PositionTrackSchema, TimingEventSchema, TrackMapSchema } from '$gen/stintra/timing/v1/timing_pb';
import { pointOnTrack, progressAt, tableAt } from './replay';

describe('replay at a moment', () => {
  const base = create(LiveTableSchema, { sessionId: 's', drivers: [{ driverId: 1n, position: 1, laps: 0 }, { driverId: 2n, position: 2, laps: 0 }] });
  const events = [
    create(TimingEventSchema, { offsetSec: 10, upsert: { driverId: 2n, position: 1, laps: 1 } }),
    create(TimingEventSchema, { offsetSec: 12, upsert: { driverId: 1n, position: 2, laps: 1 } }),
  ];

  it('applies the events due by then, in time order', () => {
    expect(tableAt(base, events, 5)).toBe(base);
    const at11 = tableAt(base, events, 11);
    expect(at11.drivers.map((d) => [d.driverId, d.position, d.laps])).toEqual([[1n, 1, 0], [2n, 1, 1]]);
    const at20 = tableAt(base, [...events].reverse(), 20);
    expect(at20.drivers.map((d) => [d.driverId, d.position])).toEqual([[1n, 2], [2n, 1]]);
  });

  it('interpolates progress, across the line too', () => {
    const track = create(PositionTrackSchema, { driverId: 1n, offsetSecs: [0, 10, 20], progress: [0.8, 0.9, 0.1] });
    expect(progressAt(track, -1)).toBeUndefined();
    expect(progressAt(track, 5)).toBeCloseTo(0.85);
    expect(progressAt(track, 15)).toBeCloseTo(0);
    expect(progressAt(track, 24)).toBeCloseTo(0.1);
    expect(progressAt(track, 30)).toBeUndefined();
  });

  it('places a car by the fraction of its lap when places carry the lap number', () => {
    const track = create(PositionTrackSchema, { driverId: 1n, offsetSecs: [0, 10, 20], progress: [4.8, 4.9, 5.1] });
    expect(progressAt(track, 5)).toBeCloseTo(0.85);
    expect(progressAt(track, 15)).toBeCloseTo(0);
    expect(progressAt(track, 22)).toBeCloseTo(0.1);
    const map = create(TrackMapSchema, { xs: [0, 100, 100, 0], zs: [0, 0, 100, 100], progress: [0, 0.25, 0.5, 0.75] });
    const p = pointOnTrack(map, progressAt(track, 22)!)!;
    expect(p.x).toBeGreaterThanOrEqual(0);
    expect(p.x).toBeLessThanOrEqual(100);
  });

  it('finds the point on the centre line at a progress', () => {
    const map = create(TrackMapSchema, { xs: [0, 100, 100, 0], zs: [0, 0, 100, 100], progress: [0, 0.25, 0.5, 0.75] });
    expect(pointOnTrack(map, 0.125)).toEqual({ x: 50, z: 0 });
    expect(pointOnTrack(map, 0.875)).toEqual({ x: 0, z: 50 });
  });
});
