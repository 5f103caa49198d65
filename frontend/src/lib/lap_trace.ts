import { timestampFromMs, timestampMs } from '@bufbuild/protobuf/wkt';
import type { Telemetry } from '$gen/stintra/ingest/v1/telemetry_pb';
import type { DriverLap } from '$gen/stintra/timing/v1/timing_pb';

// A driver's speed, throttle and brake over one lap of a past session: the lap's time window
// from its completion time and length, and the session's telemetry of that window as traces
// over seconds into the lap.

export interface LapWindow {
  startMs: number;
  endMs: number;
}

export interface LapTrace {
  seconds: number[];
  speedKmh: number[];
  throttlePct: number[];
  brakePct: number[];
}

type TimedLap = Pick<DriverLap, 'lapTimeMs' | 'completedAtMs'>;

/**
 * The window the lap was driven in; none for a lap without a time or a completion time. It
 * starts no earlier than the previous lap's completion, when that is known: the lap time is the
 * simulator's clock, which need not run at the wall clock's pace.
 */
export function lapWindow(lap: TimedLap, previous?: TimedLap): LapWindow | undefined {
  const endMs = Number(lap.completedAtMs);
  if (lap.lapTimeMs <= 0 || endMs <= 0) return undefined;
  const previousEndMs = previous ? Number(previous.completedAtMs) : 0;
  const startMs = previousEndMs > 0 && previousEndMs < endMs ? Math.max(endMs - lap.lapTimeMs, previousEndMs) : endMs - lap.lapTimeMs;
  return { startMs, endMs };
}

/** The telemetry request's time fields for a window. */
export function windowTimes(w: LapWindow) {
  return { startTime: timestampFromMs(w.startMs), endTime: timestampFromMs(w.endMs) };
}

/** Traces of one driver's samples within the window, in time order; samples without a time are left out. */
export function lapTrace(samples: Telemetry[], w: LapWindow): LapTrace {
  const timed = samples
    .filter((s) => s.time !== undefined)
    .map((s) => ({ ms: timestampMs(s.time!), s }))
    .filter(({ ms }) => ms >= w.startMs && ms <= w.endMs)
    .sort((a, b) => a.ms - b.ms);
  const pct = (v: number) => Math.round(Math.min(1, Math.max(0, v)) * 1000) / 10;
  return {
    seconds: timed.map(({ ms }) => (ms - w.startMs) / 1000),
    speedKmh: timed.map(({ s }) => {
      const v = s.localVelocity;
      return v ? Math.hypot(v.x, v.y, v.z) * 3.6 : 0;
    }),
    throttlePct: timed.map(({ s }) => pct(s.throttle)),
    brakePct: timed.map(({ s }) => pct(s.brake)),
  };
}
