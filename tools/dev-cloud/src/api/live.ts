// The live streams: each call polls the data store at its own pace and sends a snapshot first,
// then only what changed (deltas), until the client goes away.
import type { MessageInitShape } from "@bufbuild/protobuf";
import type { HandlerContext } from "@connectrpc/connect";
import { setTimeout as delay } from "node:timers/promises";
import type {
  LivePositionSchema,
  LivePositionPatchSchema,
  LivePositionsUpdateSchema,
  LiveSessionsUpdateSchema,
  LiveSessionUpdateSchema,
  LiveTableDriverUpdateSchema,
  LiveTableUpdateSchema,
  LiveTelemetrySampleSchema,
  LiveTelemetryUpdateSchema,
} from "../../gen/stintra/timing/v1/live_pb.js";
import type { DriverLapsUpdateSchema } from "../../gen/stintra/timing/v1/timing_pb.js";
import type { Clock } from "../auth.js";
import type { CloudData } from "../data.js";
import type { SessionRecord, TelemetryPoint } from "../records.js";
import { inScope, type ResolvedScope } from "./caller.js";
import { driverLap, liveSession, liveTable, sampleMotion } from "./views.js";

export const INTERVALS_MS = { sessions: 500, table: 250, positions: 100, telemetry: 100, laps: 250 };

// Runs `step` every `intervalMs` and yields what it returns, until the call is cancelled.
async function* poll<T>(ctx: HandlerContext, intervalMs: number, step: () => T | T[] | undefined): AsyncGenerator<T> {
  for (;;) {
    const out = step();
    if (Array.isArray(out)) yield* out;
    else if (out !== undefined) yield out;
    try {
      await delay(intervalMs, undefined, { signal: ctx.signal });
    } catch {
      return;
    }
  }
}

function matches(s: SessionRecord, serverName: string, sourceId: string): boolean {
  return (serverName === "" || s.serverName === serverName) && (sourceId === "" || s.sourceId === sourceId);
}

export function findLive(data: CloudData, scope: ResolvedScope, serverName: string, sourceId: string): SessionRecord | undefined {
  return data.liveSessions().find((s) => inScope(scope, s) && matches(s, serverName, sourceId));
}

// A value as JSON text, bigints as decimal: what the streams compare to find changes.
function jsonText(v: unknown): string {
  return JSON.stringify(v, (_k, x: unknown) => (typeof x === "bigint" ? x.toString() : x));
}

// Fields of `next` that differ from `prev`.
function changed(prev: Record<string, unknown>, next: Record<string, unknown>, fields: readonly string[]): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const f of fields) if (jsonText(prev[f]) !== jsonText(next[f])) out[f] = next[f];
  return out;
}

type Row = Record<string, unknown>;

// Between two keyed sets of rows: per key of `now`, the fields that differ from its row in
// `prev` (keys without a change left out), and the keys of `prev` that are gone.
function rowChanges(prev: ReadonlyMap<string, Row>, now: ReadonlyMap<string, Row>, fields: readonly string[]): { diffs: [string, Row][]; removed: string[] } {
  const diffs: [string, Row][] = [];
  for (const [key, row] of now) {
    const diff = changed(prev.get(key) ?? {}, row, fields);
    if (Object.keys(diff).length > 0) diffs.push([key, diff]);
  }
  return { diffs, removed: [...prev.keys()].filter((k) => !now.has(k)) };
}

const SESSION_FIELDS = ["numPlayers", "maxPlayers", "trackName", "sessionTime", "sessionType", "maxLaps", "lapDist", "raining", "ambientTemp", "trackTemp", "maxDurationSec", "countryCode", "trackKey", "trackLayoutName", "trackNativeId", "sim"];

export function streamSessions(data: CloudData, scope: ResolvedScope, ctx: HandlerContext): AsyncGenerator<MessageInitShape<typeof LiveSessionsUpdateSchema>> {
  let sent: Map<string, Row> | undefined;
  return poll(ctx, INTERVALS_MS.sessions, () => {
    const now = new Map(data.liveSessions().filter((s) => inScope(scope, s)).map((s) => [`${s.serverName}\u0000${s.sourceId}`, liveSession(s) as Row]));
    const prev = sent;
    sent = now;
    if (prev === undefined) return { payload: { case: "snapshot", value: { sessions: [...now.values()] } } };
    const changes = rowChanges(prev, now, SESSION_FIELDS);
    const upserts: MessageInitShape<typeof LiveSessionUpdateSchema>[] = changes.diffs.map(([key, diff]) => {
      const s = now.get(key)!;
      return { ...diff, serverName: s.serverName as string, sourceId: s.sourceId as string };
    });
    const removed = changes.removed.map((k) => k.split("\u0000"));
    if (upserts.length === 0 && removed.length === 0) return undefined;
    return { payload: { case: "delta", value: { upserts, removedServers: removed.map((r) => r[0]), removedSourceIds: removed.map((r) => r[1]) } } };
  });
}

const TABLE_FIELDS = ["position", "driverName", "vehicleName", "bestLap", "lastLap", "currentSector1", "currentSector2", "currentSector3", "bestSector1", "bestSector2", "bestSector3", "gap", "gapLaps", "interval", "laps", "pits", "tyreCompound", "lastSector1", "lastSector2", "lastSector3", "status", "posGained", "inPits", "classKey", "classDisplay", "startPosition", "topSpeed"];

export function streamTable(data: CloudData, scope: ResolvedScope, server: string, sourceId: string, clock: Clock, ctx: HandlerContext): AsyncGenerator<MessageInitShape<typeof LiveTableUpdateSchema>> {
  let sessionId: string | null = null;
  let sent = new Map<string, Row>();
  return poll(ctx, INTERVALS_MS.table, () => {
    const s = findLive(data, scope, server, sourceId);
    const rows = s ? liveTable(s, clock.nowMs()) : [];
    const now = new Map(rows.map((r) => [String(r.driverId), r as Row]));
    const prev = sent;
    sent = now;
    if (sessionId !== (s?.id ?? "")) {
      sessionId = s?.id ?? "";
      return { payload: { case: "snapshot", value: { drivers: rows, sessionId } } };
    }
    const changes = rowChanges(prev, now, TABLE_FIELDS);
    const upserts: MessageInitShape<typeof LiveTableDriverUpdateSchema>[] = changes.diffs.map(([id, diff]) => ({ ...diff, driverId: BigInt(id) }));
    const removed = changes.removed.map((id) => BigInt(id));
    if (upserts.length === 0 && removed.length === 0) return undefined;
    return { payload: { case: "delta", value: { upserts, removedDriverIds: removed } } };
  });
}

function position(p: TelemetryPoint): MessageInitShape<typeof LivePositionSchema> {
  return { driverId: BigInt(p.driverId), x: p.x, z: p.z, yaw: p.yaw, speed: p.speed, lapNumber: Math.max(0, p.lapNumber) };
}

// Halves away from zero, the same on both sides of it, and never -0.
function roundInt(v: number): number {
  return Math.sign(v) * Math.round(Math.abs(v)) || 0;
}

// Centimetres, milliradians and centimetres per second.
export function patch(p: TelemetryPoint): MessageInitShape<typeof LivePositionPatchSchema> {
  return {
    driverId: BigInt(p.driverId),
    xCm: roundInt(p.x * 100),
    zCm: roundInt(p.z * 100),
    yawMillirad: roundInt(p.yaw * 1000),
    speedCms: Math.max(0, roundInt(p.speed * 100)),
    lapNumber: Math.max(0, p.lapNumber),
  };
}

export function streamPositions(data: CloudData, scope: ResolvedScope, server: string, sourceId: string, clock: Clock, ctx: HandlerContext): AsyncGenerator<MessageInitShape<typeof LivePositionsUpdateSchema>> {
  let sessionId: string | null = null;
  let sent = new Map<string, string>();
  return poll(ctx, INTERVALS_MS.positions, () => {
    const s = findLive(data, scope, server, sourceId);
    const points = s ? [...data.latestPoints(s.id).values()] : [];
    const serverTimeMs = BigInt(clock.nowMs());
    const track = { trackKey: s?.trackKey ?? "", trackName: s?.trackName ?? "" };
    const prev = sent;
    sent = new Map(points.map((p) => [p.driverId, jsonText(patch(p))]));
    if (sessionId !== (s?.id ?? "")) {
      sessionId = s?.id ?? "";
      return { payload: { case: "snapshot", value: { positions: points.map(position), serverTimeMs, ...track } } };
    }
    const patches = points.filter((p) => prev.get(p.driverId) !== sent.get(p.driverId)).map(patch);
    const removed = [...prev.keys()].filter((id) => !sent.has(id)).map((id) => BigInt(id));
    if (patches.length === 0 && removed.length === 0) return undefined;
    return { payload: { case: "delta", value: { patches, removedDriverIds: removed, serverTimeMs, ...track } } };
  });
}

export function telemetrySample(p: TelemetryPoint): MessageInitShape<typeof LiveTelemetrySampleSchema> {
  return {
    ...sampleMotion(p),
    engineRpm: p.rpm,
    fuel: p.fuel,
    fuelCapacity: p.fuelCapacity,
    lapNumber: p.lapNumber,
    elapsedTime: p.elapsed,
    currentSector: p.sector,
    frontTireCompound: p.compoundFront,
    rearTireCompound: p.compoundRear,
  };
}

export function streamTelemetry(data: CloudData, scope: ResolvedScope, server: string, sourceId: string, driverIds: readonly bigint[], ctx: HandlerContext): AsyncGenerator<MessageInitShape<typeof LiveTelemetryUpdateSchema>> {
  const wanted = new Set(driverIds.map(String));
  const lastSent = new Map<string, number>();
  let first = true;
  return poll(ctx, INTERVALS_MS.telemetry, () => {
    const s = findLive(data, scope, server, sourceId);
    const points = s ? [...data.latestPoints(s.id).values()].filter((p) => wanted.size === 0 || wanted.has(p.driverId)) : [];
    const fresh = points.filter((p) => (lastSent.get(p.driverId) ?? -Infinity) < p.tMs);
    for (const p of fresh) lastSent.set(p.driverId, p.tMs);
    const samples = fresh.map(telemetrySample);
    if (first) {
      first = false;
      return { payload: { case: "snapshot", value: { samples } } };
    }
    return samples.length === 0 ? undefined : { payload: { case: "delta", value: { samples } } };
  });
}

export function streamDriverLaps(data: CloudData, session: () => SessionRecord | undefined, driverId: string, ctx: HandlerContext): AsyncGenerator<MessageInitShape<typeof DriverLapsUpdateSchema>> {
  let sentKeys: Set<string> | undefined;
  return poll(ctx, INTERVALS_MS.laps, (): MessageInitShape<typeof DriverLapsUpdateSchema>[] => {
    const s = session();
    const laps = s ? data.lapsOf(s.id).filter((l) => l.driverId === driverId) : [];
    if (sentKeys === undefined) {
      sentKeys = new Set(laps.map((l) => l.key));
      return [{ payload: { case: "snapshot", value: { laps: laps.map(driverLap) } } }];
    }
    const fresh = laps.filter((l) => !sentKeys!.has(l.key));
    for (const l of fresh) sentKeys.add(l.key);
    return fresh.map((l) => ({ payload: { case: "lap", value: driverLap(l) } }));
  });
}
