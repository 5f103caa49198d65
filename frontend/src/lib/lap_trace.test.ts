import { create } from '@bufbuild/protobuf';
import { timestampFromMs, timestampMs } from '@bufbuild/protobuf/wkt';
import { describe, expect, it } from 'vitest';
import { TelemetrySchema } from '$gen/stintra/ingest/v1/telemetry_pb';
import { lapTrace, lapWindow, windowTimes } from './lap_trace';

const sample = (ms: number | undefined, speedMs: number, throttle: number, brake: number) =>
  create(TelemetrySchema, {
    time: ms === undefined ? undefined : timestampFromMs(ms),
    localVelocity: { x: 0, y: 0, z: speedMs },
    throttle,
    brake,
  });

describe('lap trace', () => {
  it.each([
    ['a timed lap', { lapTimeMs: 90_000, completedAtMs: 1_000_000n }, { startMs: 910_000, endMs: 1_000_000 }],
    ['a lap without a time', { lapTimeMs: 0, completedAtMs: 1_000_000n }, undefined],
    ['a lap without a completion time', { lapTimeMs: 90_000, completedAtMs: 0n }, undefined],
  ])('windows %s', (_name, lap, want) => {
    expect(lapWindow(lap)).toEqual(want);
  });

  it.each([
    ['a previous lap that ended later than the lap time says', 960_000n, { startMs: 960_000, endMs: 1_000_000 }],
    ['a previous lap that ended earlier', 900_000n, { startMs: 910_000, endMs: 1_000_000 }],
    ['a previous lap without a completion time', 0n, { startMs: 910_000, endMs: 1_000_000 }],
  ])('starts no earlier than %s', (_name, previousEnd, want) => {
    expect(lapWindow({ lapTimeMs: 90_000, completedAtMs: 1_000_000n }, { lapTimeMs: 90_000, completedAtMs: previousEnd })).toEqual(want);
  });

  it('asks for the window as timestamps', () => {
    const t = windowTimes({ startMs: 910_000, endMs: 1_000_000 });
    expect([timestampMs(t.startTime), timestampMs(t.endTime)]).toEqual([910_000, 1_000_000]);
  });

  it('draws the window in time order, in km/h and percent, leaving out what lies outside', () => {
    const w = { startMs: 10_000, endMs: 12_000 };
    const trace = lapTrace(
      [sample(11_000, 50, 0.5, 0), sample(10_000, 10, 1.2, 0.25), sample(undefined, 1, 1, 1), sample(9_999, 1, 1, 1), sample(12_001, 1, 1, 1)],
      w,
    );
    expect(trace).toEqual({ seconds: [0, 1], speedKmh: [36, 180], throttlePct: [100, 50], brakePct: [25, 0] });
  });
});
