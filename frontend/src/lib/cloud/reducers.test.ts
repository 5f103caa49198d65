import { create } from '@bufbuild/protobuf';
import { describe, expect, it } from 'vitest';
import {
  LivePositionsUpdateSchema,
  LiveSessionsUpdateSchema,
  LiveTableUpdateSchema,
  LiveTelemetryUpdateSchema,
  SessionType,
} from '$gen/stintra/timing/v1/live_pb';
import { reduceDriverLaps, reducePositions, reduceSessions, reduceTable, telemetryBatch } from './reducers';
import { DriverLapsUpdateSchema } from '$gen/stintra/timing/v1/timing_pb';

const tableSnapshot = create(LiveTableUpdateSchema, {
  payload: {
    case: 'snapshot',
    value: {
      sessionId: 's1',
      drivers: [
        { driverId: 1n, driverName: 'Ann', position: 1, bestLap: 90.1, drsState: 2 },
        { driverId: 2n, driverName: 'Bob', position: 2, bestLap: 91.2 },
      ],
    },
  },
});

const tableDelta = (value: object) => create(LiveTableUpdateSchema, { payload: { case: 'delta', value } });

describe('table reduction', () => {
  it('ignores a delta before any snapshot', () => {
    expect(reduceTable(undefined, tableDelta({ upserts: [{ driverId: 1n, position: 3 }] }))).toBeUndefined();
  });

  it('merges only present fields, adds new drivers at defaults, removes, keeps the session id', () => {
    const held = reduceTable(undefined, tableSnapshot);
    const next = reduceTable(
      held,
      tableDelta({
        upserts: [
          { driverId: 1n, position: 2, lastLap: 92.5 },
          { driverId: 3n, driverName: 'Cat' },
        ],
        removedDriverIds: [2n],
      }),
    )!;
    expect(next.sessionId).toBe('s1');
    expect(next.drivers.map((d) => d.driverId)).toEqual([1n, 3n]);
    const ann = next.drivers[0];
    expect([ann.driverName, ann.position, ann.bestLap, ann.lastLap, ann.drsState]).toEqual(['Ann', 2, 90.1, 92.5, 2]);
    const cat = next.drivers[1];
    expect([cat.driverName, cat.status, cat.drsState, cat.position]).toEqual(['Cat', 0, 0, 0]);
    // The held state is not changed in place.
    expect(held!.drivers[0].position).toBe(1);
  });

  it('replaces the table on a snapshot', () => {
    const other = create(LiveTableUpdateSchema, { payload: { case: 'snapshot', value: { sessionId: 's2' } } });
    expect(reduceTable(reduceTable(undefined, tableSnapshot), other)!.sessionId).toBe('s2');
  });
});

describe('sessions reduction', () => {
  const snapshot = create(LiveSessionsUpdateSchema, {
    payload: {
      case: 'snapshot',
      value: {
        sessions: [
          { serverName: 'A', sourceId: 'x', trackName: 'Spa', sessionType: SessionType.RACE },
          { serverName: 'A', sourceId: 'y', trackName: 'Monza' },
        ],
      },
    },
  });
  const delta = (value: object) => create(LiveSessionsUpdateSchema, { payload: { case: 'delta', value } });

  it('ignores a delta before any snapshot', () => {
    expect(reduceSessions(undefined, delta({ upserts: [{ serverName: 'A', sourceId: 'x' }] }))).toBeUndefined();
  });

  it('keys by server name and source id, merges, adds as practice, removes pairs', () => {
    const next = reduceSessions(
      reduceSessions(undefined, snapshot),
      delta({
        upserts: [
          { serverName: 'A', sourceId: 'x', numPlayers: 12 },
          { serverName: 'B', sourceId: '', trackName: 'Imola' },
        ],
        removedServers: ['A'],
        removedSourceIds: ['y'],
      }),
    )!;
    const byName = Object.fromEntries(next.sessions.map((s) => [`${s.serverName}/${s.sourceId}`, s]));
    expect(Object.keys(byName).sort()).toEqual(['A/x', 'B/']);
    expect([byName['A/x'].trackName, byName['A/x'].numPlayers, byName['A/x'].sessionType]).toEqual(['Spa', 12, SessionType.RACE]);
    expect([byName['B/'].trackName, byName['B/'].sessionType]).toEqual(['Imola', SessionType.PRACTICE]);
  });

  it('a removed server without a source id removes the pair with the empty id', () => {
    const withEmpty = reduceSessions(undefined, create(LiveSessionsUpdateSchema, {
      payload: { case: 'snapshot', value: { sessions: [{ serverName: 'C', sourceId: '' }, { serverName: 'C', sourceId: 'z' }] } },
    }));
    const next = reduceSessions(withEmpty, delta({ removedServers: ['C'] }))!;
    expect(next.sessions.map((s) => s.sourceId)).toEqual(['z']);
  });
});

describe('positions reduction', () => {
  const snapshot = create(LivePositionsUpdateSchema, {
    payload: {
      case: 'snapshot',
      value: {
        positions: [{ driverId: 1n, x: 1, z: 2 }, { driverId: 2n, x: 3, z: 4 }],
        serverTimeMs: 100n,
        trackKey: 'spa',
        trackName: 'Spa',
        trackMapBuiltAtMs: 5n,
      },
    },
  });
  const delta = (value: object) => create(LivePositionsUpdateSchema, { payload: { case: 'delta', value } });

  it('ignores a delta before any snapshot', () => {
    expect(reducePositions(undefined, delta({ serverTimeMs: 1n }))).toBeUndefined();
  });

  it('applies upserts, scaled patches and removals', () => {
    const next = reducePositions(
      reducePositions(undefined, snapshot),
      delta({
        upserts: [{ driverId: 3n, x: 9 }],
        patches: [{ driverId: 1n, xCm: 12345, zCm: -250, yawMillirad: 1571, speedCms: 4200, lapNumber: 7 }],
        removedDriverIds: [2n],
        serverTimeMs: 200n,
      }),
    )!;
    const one = next.positions.find((p) => p.driverId === 1n)!;
    expect([one.x, one.z, one.yaw, one.speed, one.lapNumber]).toEqual([123.45, -2.5, 1.571, 42, 7]);
    expect(next.positions.map((p) => p.driverId).sort()).toEqual([1n, 3n]);
    expect(next.serverTimeMs).toBe(200n);
  });

  it.each([
    { name: 'no track key, zero built-at keeps both', trackKey: '', builtAt: 0n, want: ['spa', 'Spa', 5n] },
    { name: 'no track key, a built-at takes it', trackKey: '', builtAt: 9n, want: ['spa', 'Spa', 9n] },
    { name: 'a track key takes the delta built-at even when zero', trackKey: 'monza', builtAt: 0n, want: ['monza', 'Spa', 0n] },
  ])('track fields: $name', ({ trackKey, builtAt, want }) => {
    const next = reducePositions(
      reducePositions(undefined, snapshot),
      delta({ trackKey, trackMapBuiltAtMs: builtAt, serverTimeMs: 1n }),
    )!;
    expect([next.trackKey, next.trackName, next.trackMapBuiltAtMs]).toEqual(want);
  });
});

describe('driver laps', () => {
  it('a snapshot replaces, a lap replaces its number or is added in order', () => {
    const snap = create(DriverLapsUpdateSchema, { payload: { case: 'snapshot', value: { laps: [{ lapNumber: 1, lapTimeMs: 90_000 }, { lapNumber: 2, lapTimeMs: 91_000 }] } } });
    const lap = (lapNumber: number, lapTimeMs: number) => create(DriverLapsUpdateSchema, { payload: { case: 'lap', value: { lapNumber, lapTimeMs } } });
    let laps = reduceDriverLaps(undefined, snap);
    laps = reduceDriverLaps(laps, lap(3, 89_500));
    laps = reduceDriverLaps(laps, lap(2, 90_500));
    expect(laps!.map((l) => [l.lapNumber, l.lapTimeMs])).toEqual([[1, 90_000], [2, 90_500], [3, 89_500]]);
  });
});

describe('telemetry batches', () => {
  it('delivers snapshot and delta samples alike', () => {
    for (const c of ['snapshot', 'delta'] as const) {
      const u = create(LiveTelemetryUpdateSchema, { payload: { case: c, value: { samples: [{ driverId: 4n }] } } });
      expect(telemetryBatch(u).map((s) => s.driverId)).toEqual([4n]);
    }
  });
});
