import { create } from '@bufbuild/protobuf';
import {
  LivePositionSchema,
  LivePositionsSchema,
  LiveSessionSchema,
  LiveSessionsSchema,
  LiveTableDriverSchema,
  LiveTableSchema,
  type LivePositions,
  type LivePositionsUpdate,
  type LiveSession,
  type LiveSessions,
  type LiveSessionsUpdate,
  type LiveTable,
  type LiveTableUpdate,
  type LiveTelemetrySample,
  type LiveTelemetryUpdate,
} from '$gen/stintra/timing/v1/live_pb';
import type { DriverLap, DriverLapsUpdate } from '$gen/stintra/timing/v1/timing_pb';

// How each live stream's messages fold into the state the views draw. A snapshot replaces the
// state; a delta applies to a state already held and is ignored before the first snapshot.

/** Copies every field the update carries (optional fields that are set) onto `target`. */
function mergePresent<T extends object>(target: T, update: object, skip: string[]): T {
  const out = { ...target } as Record<string, unknown>;
  for (const [key, value] of Object.entries(update)) {
    if (value === undefined || key.startsWith('$') || skip.includes(key)) continue;
    out[key] = value;
  }
  return out as T;
}

export function reduceTable(state: LiveTable | undefined, update: LiveTableUpdate): LiveTable | undefined {
  const p = update.payload;
  if (p.case === 'snapshot') return p.value;
  if (p.case !== 'delta' || !state) return state;
  const drivers = [...state.drivers];
  const index = new Map(drivers.map((d, i) => [d.driverId, i]));
  for (const up of p.value.upserts) {
    const at = index.get(up.driverId);
    if (at !== undefined) {
      drivers[at] = mergePresent(drivers[at], up, ['driverId']);
    } else {
      index.set(up.driverId, drivers.length);
      drivers.push(mergePresent(create(LiveTableDriverSchema, { driverId: up.driverId }), up, ['driverId']));
    }
  }
  const removed = new Set(p.value.removedDriverIds);
  return create(LiveTableSchema, {
    sessionId: state.sessionId,
    drivers: removed.size ? drivers.filter((d) => !removed.has(d.driverId)) : drivers,
  });
}

const sessionKey = (server: string, source: string) => `${server}\u0000${source}`;

export function reduceSessions(
  state: LiveSessions | undefined,
  update: LiveSessionsUpdate,
): LiveSessions | undefined {
  const p = update.payload;
  if (p.case === 'snapshot') return p.value;
  if (p.case !== 'delta' || !state) return state;
  const byKey = new Map<string, LiveSession>(state.sessions.map((s) => [sessionKey(s.serverName, s.sourceId), s]));
  for (const up of p.value.upserts) {
    const key = sessionKey(up.serverName, up.sourceId);
    const base =
      byKey.get(key) ?? create(LiveSessionSchema, { serverName: up.serverName, sourceId: up.sourceId });
    byKey.set(key, mergePresent(base, up, []));
  }
  p.value.removedServers.forEach((server, i) => {
    byKey.delete(sessionKey(server, p.value.removedSourceIds[i] ?? ''));
  });
  return create(LiveSessionsSchema, { sessions: [...byKey.values()] });
}

export function reducePositions(
  state: LivePositions | undefined,
  update: LivePositionsUpdate,
): LivePositions | undefined {
  const p = update.payload;
  if (p.case === 'snapshot') return p.value;
  if (p.case !== 'delta' || !state) return state;
  const d = p.value;
  const byDriver = new Map(state.positions.map((pos) => [pos.driverId, pos]));
  for (const up of d.upserts) byDriver.set(up.driverId, up);
  for (const patch of d.patches) {
    byDriver.set(
      patch.driverId,
      create(LivePositionSchema, {
        driverId: patch.driverId,
        x: patch.xCm / 100,
        z: patch.zCm / 100,
        yaw: patch.yawMillirad / 1000,
        speed: patch.speedCms / 100,
        lapNumber: patch.lapNumber,
      }),
    );
  }
  for (const id of d.removedDriverIds) byDriver.delete(id);
  let builtAt = state.trackMapBuiltAtMs;
  if (d.trackKey !== '' || d.trackMapBuiltAtMs !== 0n) builtAt = d.trackMapBuiltAtMs;
  return create(LivePositionsSchema, {
    positions: [...byDriver.values()],
    serverTimeMs: d.serverTimeMs,
    trackKey: d.trackKey !== '' ? d.trackKey : state.trackKey,
    trackName: d.trackName !== '' ? d.trackName : state.trackName,
    trackMapBuiltAtMs: builtAt,
  });
}

/** A driver's laps: a snapshot replaces them, a lap replaces the lap of its number or is added. */
export function reduceDriverLaps(state: DriverLap[] | undefined, update: DriverLapsUpdate): DriverLap[] | undefined {
  const p = update.payload;
  if (p.case === 'snapshot') return p.value.laps;
  if (p.case !== 'lap') return state;
  const laps = (state ?? []).filter((l) => l.lapNumber !== p.value.lapNumber);
  laps.push(p.value);
  return laps.sort((a, b) => a.lapNumber - b.lapNumber);
}

/** Telemetry has no held state: both payloads are a batch for the views to append. */
export function telemetryBatch(update: LiveTelemetryUpdate): LiveTelemetrySample[] {
  const p = update.payload;
  return p.case === 'snapshot' || p.case === 'delta' ? p.value.samples : [];
}
