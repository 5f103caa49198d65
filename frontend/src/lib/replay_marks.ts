import type { DriverLap } from '$gen/stintra/timing/v1/timing_pb';

// What the replay's timeline shows besides time: where each lap of the leader starts, where the
// chosen cars went into the pits, and the stretch played over and over. Times are seconds into
// the session.

export interface LapMark {
  lap: number;
  sec: number;
}

export interface PitMark {
  driverId: bigint;
  lap: number;
  sec: number;
}

export interface LoopRange {
  fromSec: number;
  toSec: number;
}

type CompletedLap = Pick<DriverLap, 'lapNumber' | 'completedAtMs' | 'pitIn'>;

const secInto = (lap: CompletedLap, startMs: number) => (Number(lap.completedAtMs) - startMs) / 1000;

/** The start of every lap of `laps` (the leader's): lap 1 at 0, lap n at the end of lap n - 1. */
export function lapMarks(laps: CompletedLap[], startMs: number): LapMark[] {
  const done = laps.filter((l) => Number(l.completedAtMs) > startMs).sort((x, y) => x.lapNumber - y.lapNumber);
  return [{ lap: 1, sec: 0 }, ...done.map((l) => ({ lap: l.lapNumber + 1, sec: secInto(l, startMs) }))];
}

/** A driver's stops: the end of each lap he ended in the pit lane. */
export function pitMarks(driverId: bigint, laps: CompletedLap[], startMs: number): PitMark[] {
  return laps.filter((l) => l.pitIn && Number(l.completedAtMs) > startMs).map((l) => ({ driverId, lap: l.lapNumber, sec: secInto(l, startMs) }));
}

/** The lap being run at `sec`, and where it starts and ends (the end is undefined on the last). */
export function lapAt(marks: LapMark[], sec: number): { lap: number; fromSec: number; toSec: number | undefined } | undefined {
  let i = -1;
  while (i + 1 < marks.length && marks[i + 1].sec <= sec) i++;
  if (i < 0) return undefined;
  return { lap: marks[i].lap, fromSec: marks[i].sec, toSec: marks[i + 1]?.sec };
}

/** A range from two ends given in any order; none when they meet. */
export function loopBetween(a: number, b: number): LoopRange | null {
  const [fromSec, toSec] = a <= b ? [a, b] : [b, a];
  return toSec - fromSec > 0 ? { fromSec, toSec } : null;
}

/** Where playback goes from `at`: back to the loop's start once past its end. */
export function loopedAt(at: number, loop: LoopRange | null): number {
  if (!loop) return at;
  return at >= loop.toSec || at < loop.fromSec ? loop.fromSec : at;
}

/** The window of telemetry to hold for `sec`: `spanSec` long, moved on by half of it at a time. */
export function traceWindow(sec: number, spanSec: number): { fromSec: number; toSec: number } {
  const half = spanSec / 2;
  const fromSec = Math.max(0, Math.floor((sec - half / 2) / half) * half);
  return { fromSec, toSec: fromSec + spanSec };
}
