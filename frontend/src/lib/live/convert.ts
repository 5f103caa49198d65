import { create } from '@bufbuild/protobuf';
import { timestampFromMs } from '@bufbuild/protobuf/wkt';
import {
  LivePositionsSchema,
  LiveSessionSchema,
  LiveTableSchema,
  LiveTelemetrySampleSchema,
  type LivePositions,
  type LiveSession,
  type LiveTable,
  type LiveTelemetrySample,
} from '$gen/stintra/timing/v1/live_pb';
import { DriverLapSchema, type DriverLap } from '$gen/stintra/timing/v1/timing_pb';
import type {
  LocalLiveDriverLaps,
  LocalLivePositions,
  LocalLiveSession,
  LocalLiveTable,
  LocalLiveTelemetrySample,
} from '$lib/native/types';

// The local live view's JSON records in the cloud's message shapes, so that one set of views
// draws both: times in milliseconds become timestamps, identifiers become 64-bit integers.

const ts = (ms: number) => (ms > 0 ? timestampFromMs(ms) : undefined);
const id = (n: number) => BigInt(Math.max(0, Math.trunc(n || 0)));

export function sessionFromLocal(s: LocalLiveSession): LiveSession {
  const { lastUpdatedMs: _ignored, ...fields } = s;
  return create(LiveSessionSchema, fields);
}

export function tableFromLocal(t: LocalLiveTable): LiveTable {
  return create(LiveTableSchema, {
    sessionId: t.sessionId,
    drivers: (t.drivers ?? []).map(({ timeMs, driverId, ...rest }) => ({
      ...rest,
      time: ts(timeMs),
      driverId: id(driverId),
    })),
  });
}

export function positionsFromLocal(p: LocalLivePositions): LivePositions {
  return create(LivePositionsSchema, {
    positions: (p.positions ?? []).map((pos) => ({ ...pos, driverId: id(pos.driverId) })),
    serverTimeMs: BigInt(Math.trunc(p.serverTimeMs || 0)),
    trackKey: p.trackKey,
    trackName: p.trackName,
    trackMapBuiltAtMs: BigInt(Math.trunc(p.trackMapBuiltAtMs || 0)),
  });
}

export function driverLapsFromLocal(res: LocalLiveDriverLaps): DriverLap[] {
  return (res.laps ?? []).map(({ completedAtMs, ...rest }) =>
    create(DriverLapSchema, { ...rest, completedAtMs: BigInt(Math.trunc(completedAtMs || 0)) }),
  );
}

export function sampleFromLocal(s: LocalLiveTelemetrySample): LiveTelemetrySample {
  const { seq: _seq, timeMs, driverId, wheels, ...rest } = s;
  return create(LiveTelemetrySampleSchema, {
    ...rest,
    time: ts(timeMs),
    driverId: id(driverId),
    wheels: (wheels ?? []).map((w) => ({ ...w, temperature: w.temperature ?? [] })),
  });
}
