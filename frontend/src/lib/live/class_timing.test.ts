import { create } from '@bufbuild/protobuf';
import { describe, expect, it } from 'vitest';
import { LiveTableSchema, type LiveTableDriver } from '$gen/stintra/timing/v1/live_pb';
import { classesOf, classView, kBattleLaps, TimingHistory, trailsBy } from './class_timing';

type Row = Partial<Omit<LiveTableDriver, 'driverId' | '$typeName' | '$unknown'>> & { id: number };
const table = (rows: Row[], sessionId = 's1') =>
  create(LiveTableSchema, { sessionId, drivers: rows.map(({ id, ...r }) => ({ driverId: BigInt(id), ...r })) });

// Two prototypes (about 90 s laps) and three GT cars (about 100 s).
const field = (): Row[] => [
  { id: 1, position: 1, classKey: 'lmp2', classDisplay: 'LMP2', bestLap: 90, bestSector1: 30, gap: 0 },
  { id: 2, position: 2, classKey: 'lmp2', classDisplay: 'LMP2', bestLap: 90.5, bestSector1: 29.8, gap: 40 },
  { id: 3, position: 3, classKey: 'gt3', classDisplay: 'GT3', bestLap: 100, bestSector1: 33, gap: 88.5, gapLaps: 0 },
  { id: 4, position: 4, classKey: 'gt3', classDisplay: 'GT3', bestLap: 99.5, bestSector1: 33.5, gap: 89.2, gapLaps: 0 },
  { id: 5, position: 5, classKey: 'gt3', classDisplay: 'GT3', bestLap: 101, gap: 120 },
];

describe('class timing', () => {
  it('orders classes by their best lap and ranks each car in its class with its class bests', () => {
    const t = table(field());
    expect(classesOf(t.drivers).map((c) => `${c.display}:${c.cars}:${c.bestLap}`)).toEqual(['LMP2:2:90', 'GT3:3:99.5']);
    const view = classView(t.drivers, new TimingHistory());
    expect([1n, 2n, 3n, 4n, 5n].map((id) => view.get(id)?.classPosition)).toEqual([1, 2, 1, 2, 3]);
    expect(view.get(3n)?.best).toEqual({ lap: 99.5, s1: 33, s2: Infinity, s3: Infinity });
    expect(view.get(2n)?.best.s1).toBe(29.8);
  });

  it('tells a slower-class car of a faster one closing on it, on track, not by position', () => {
    // Car 1 (leader, gap 0) runs 1.5 s behind car 3 on track: 88.5 s behind the leader is 1.5 s
    // ahead of him round a 90 s lap. Car 4 has car 1 2.2 s behind; car 5 has nobody close.
    const view = classView(table(field()).drivers, new TimingHistory());
    expect(view.get(3n)?.approaching).toEqual({ classDisplay: 'LMP2', seconds: 1.5 });
    expect(view.get(4n)?.approaching?.seconds).toBeCloseTo(0.8);
    expect(view.get(5n)?.approaching).toBeUndefined();
    // Nobody warns the faster class.
    expect(view.get(1n)?.approaching).toBeUndefined();
  });

  it('measures the distance on track round the lap', () => {
    const at = (gap: number) => ({ gap }) as LiveTableDriver;
    expect(trailsBy(at(10), at(12), 90)).toBe(2);
    expect(trailsBy(at(89), at(1), 90)).toBe(2);
    expect(trailsBy(at(10), at(12), 0)).toBe(Infinity);
  });

  it('finds battles: consecutive cars of a class within a second for two laps', () => {
    const h = new TimingHistory();
    const lap = (laps: number, gap4: number) => table(field().map((r) => ({ ...r, laps, gap: r.id === 4 ? gap4 : r.gap })));
    h.update(lap(5, 89.2), 0);
    h.update(lap(6, 89.3), 1);
    expect(classView(lap(6, 89.3).drivers, h).get(4n)?.battle).toBe(false);
    h.update(lap(5 + kBattleLaps, 89.4), 2);
    const view = classView(lap(7, 89.4).drivers, h);
    expect([3n, 4n, 5n].map((id) => view.get(id)?.battle)).toEqual([true, true, false]);
    // Falling back more than a second ends it.
    h.update(lap(8, 91), 3);
    expect(h.inBattle(4n)).toBe(false);
  });

  it('keeps the last five laps for pace and adds up time in the pits, a stop under way included', () => {
    const h = new TimingHistory();
    const at = (laps: number, lastLap: number, inPits: boolean) => table([{ id: 7, laps, lastLap, inPits }]);
    h.update(at(3, 95, false), 0);
    [91, 92, 93, 94, 95, 100].forEach((t, i) => h.update(at(4 + i, t, false), 1000 + i));
    expect(h.pace(7n)).toBeCloseTo((92 + 93 + 94 + 95 + 100) / 5);
    h.update(at(9, 100, true), 10_000);
    h.update(at(9, 100, false), 35_000);
    h.update(at(10, 120, true), 50_000);
    expect(h.pitMs(7n, 60_000)).toBe(35_000);
    // A new session starts over.
    h.update(table([{ id: 7, laps: 1, lastLap: 90 }], 's2'), 70_000);
    expect([h.pace(7n), h.pitMs(7n, 70_000)]).toEqual([0, 0]);
  });
});
