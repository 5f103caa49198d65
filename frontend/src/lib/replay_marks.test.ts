import { describe, expect, it } from 'vitest';
import { lapAt, lapMarks, loopBetween, loopedAt, pitMarks, traceWindow } from './replay_marks';

const start = 1_000_000;
const lap = (lapNumber: number, sec: number, pitIn = false) => ({ lapNumber, completedAtMs: BigInt(start + sec * 1000), pitIn });

describe('replay marks', () => {
  const laps = [lap(2, 190), lap(1, 100, true), lap(3, 280)];

  it('starts each lap where the one before it ended, lap 1 at the start', () => {
    expect(lapMarks(laps, start)).toEqual([
      { lap: 1, sec: 0 },
      { lap: 2, sec: 100 },
      { lap: 3, sec: 190 },
      { lap: 4, sec: 280 },
    ]);
  });

  it('marks a stop at the end of the lap that went into the pits', () => {
    expect(pitMarks(7n, laps, start)).toEqual([{ driverId: 7n, lap: 1, sec: 100 }]);
  });

  it.each([
    [50, { lap: 1, fromSec: 0, toSec: 100 }],
    [100, { lap: 2, fromSec: 100, toSec: 190 }],
    [300, { lap: 4, fromSec: 280, toSec: undefined }],
  ])('finds the lap run at %s s', (sec, want) => {
    expect(lapAt(lapMarks(laps, start), sec)).toEqual(want);
  });

  it('loops between two ends in either order, and goes back to the start once past the end', () => {
    const loop = loopBetween(190, 100);
    expect(loop).toEqual({ fromSec: 100, toSec: 190 });
    expect(loopBetween(5, 5)).toBeNull();
    expect([150, 190, 200, 20].map((at) => loopedAt(at, loop))).toEqual([150, 100, 100, 100]);
    expect(loopedAt(20, null)).toBe(20);
  });

  it('holds telemetry in windows that move on by half their length', () => {
    // Moved on once a quarter of the window is left ahead: the time shown stays well inside it.
    expect([0, 14, 16, 44, 46].map((s) => traceWindow(s, 60).fromSec)).toEqual([0, 0, 0, 0, 30]);
    expect(traceWindow(46, 60)).toEqual({ fromSec: 30, toSec: 90 });
  });
});
