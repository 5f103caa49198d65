import { create } from '@bufbuild/protobuf';
import { timestampFromMs } from '@bufbuild/protobuf/wkt';
import { describe, expect, it } from 'vitest';
import { LivePositionSchema, LiveTableSchema, type LiveTable } from '$gen/stintra/timing/v1/live_pb';
import { stablePositions, stableTable } from './stable';

const table = (rows: [number, number, number][], sessionId = 's1'): LiveTable =>
  create(LiveTableSchema, {
    sessionId,
    drivers: rows.map(([id, position, laps]) => ({ driverId: BigInt(id), position, laps, time: timestampFromMs(Date.now() + id) })),
  });

describe('stable table', () => {
  it('is the same object when no shown value changed, whatever the row times say', () => {
    const prev = table([[1, 1, 3], [2, 2, 3]]);
    expect(stableTable(prev, table([[1, 1, 3], [2, 2, 3]]))).toBe(prev);
  });

  it.each([
    ['one row changed', [[1, 1, 4], [2, 2, 3]], [false, true]],
    ['the same rows in another order', [[2, 2, 3], [1, 1, 3]], [true, true]],
    ['two cars swapped places', [[2, 1, 3], [1, 2, 3]], [false, false]],
    ['a row added', [[1, 1, 3], [2, 2, 3], [3, 3, 0]], [true, true, false]],
  ] as [string, [number, number, number][], boolean[]][])('%s: a new table that keeps the unchanged rows', (_name, rows, kept) => {
    const prev = table([[1, 1, 3], [2, 2, 3]]);
    const next = stableTable(prev, table(rows));
    expect(next).not.toBe(prev);
    expect(next.drivers.map((d) => prev.drivers.includes(d))).toEqual(kept);
  });

  it('starts over for another session', () => {
    const prev = table([[1, 1, 3]]);
    const next = table([[1, 1, 3]], 's2');
    expect(stableTable(prev, next)).toBe(next);
  });
});

describe('stable positions', () => {
  const at = (x: number) => [create(LivePositionSchema, { driverId: 1n, x, z: 2 })];
  it('keeps the drawn positions when the cars have not moved, and takes new ones when one did', () => {
    const prev = at(1);
    expect(stablePositions(prev, at(1))).toBe(prev);
    const moved = at(1.5);
    expect(stablePositions(prev, moved)).toBe(moved);
  });
});
