// The cloud's data: sessions (one per server name and source while it runs, with start and end),
// their drivers, completed laps, thinned telemetry and saved comparisons, fed by the ingest
// streams and persisted through a journal. Single-threaded like everything in Node: no locks.
import { randomBytes } from "node:crypto";
import { create } from "@bufbuild/protobuf";
import { CountLap, SessionSchema, type Driver, type LapFrame, type LapFrameBatch, type Session, type SessionUpdateBatch } from "../gen/stintra/ingest/v1/session_pb.js";
import type { DetailFrame, MotionFrame, TelemetrySampleBatch } from "../gen/stintra/ingest/v1/telemetry_pb.js";
import { InvalidReason } from "../gen/stintra/laps/v1/laps_pb.js";
import type { Ownership } from "./api/caller.js";
import type { Clock } from "./auth.js";
import type { IngestSink } from "./ingest.js";
import type { JournalRecord } from "./journal.js";
import { trackKey, type ComparisonRecord, type DriverRecord, type LapRecord, type SessionRecord, type TelemetryPoint, type TracePoint } from "./records.js";
import type { CallInfo } from "./store.js";
import { timestampToMs } from "./store.js";
import { SessionTelemetry, TELEMETRY_SESSION_BUDGET, type TraceRecord } from "./telemetry.js";

// A session with no update for this long has ended.
export const SESSION_IDLE_END_MS = 60_000;
// Session records are journalled at most this often while they run (and at start and end).
const SESSION_PERSIST_EVERY_MS = 10_000;
export { TELEMETRY_SESSION_BUDGET, TELEMETRY_STEP_MS } from "./telemetry.js";

export type DataRecord =
  | { t: "session"; session: SessionRecord }
  | { t: "lap"; lap: LapRecord }
  | { t: "tel"; points: TelemetryPoint[] }
  | TraceRecord
  | { t: "comparison"; comparison: ComparisonRecord }
  | { t: "comparison-deleted"; id: string };

export interface DataOptions {
  clock: Clock;
  persist?: (record: DataRecord) => void;
  // Samples a session keeps before its stored rate halves.
  telemetryBudget?: number;
}

// Whole milliseconds: what the records keep and the API hands out.
function wholeMs(ts: Parameters<typeof timestampToMs>[0]): number | null {
  const ms = timestampToMs(ts);
  return ms === null ? null : Math.round(ms);
}

function num(v: number | undefined, fallback = 0): number {
  return v === undefined || !Number.isFinite(v) ? fallback : v;
}

function driverRecord(d: Driver): DriverRecord {
  return {
    id: String(d.id),
    name: d.name,
    vehicleName: d.vehicleName,
    vehicleClass: d.vehicleClass,
    carNumber: d.carNumber,
    place: d.place,
    startPosition: d.startPosition,
    totalLaps: d.totalLaps,
    pits: d.pits,
    inPits: d.inPits,
    status: d.status,
    bestLap: d.bestLapTime,
    lastLap: d.lastLapTime,
    bestSector1: d.bestSector1,
    bestSector2: d.bestSector2,
    lastSector1: d.lastSector1,
    lastSector2: d.lastSector2,
    curSector1: d.curSector1,
    curSector2: d.curSector2,
    timeBehindLeader: d.timeBehindLeader,
    lapsBehindLeader: d.lapsBehindLeader,
    timeBehindNext: d.timeBehindNext,
  };
}

interface Live {
  session: SessionRecord;
  persistedAtMs: number;
  // Per driver: the newest point (unthinned), for live positions and telemetry.
  latest: Map<string, TelemetryPoint>;
  // Per driver: whether the last lap ended in the pits (the next one is an out lap).
  lastPitIn: Map<string, boolean>;
}

export class CloudData implements IngestSink {
  readonly sessions = new Map<string, SessionRecord>();
  readonly laps: LapRecord[] = [];
  private readonly lapsByKey = new Map<string, LapRecord>();
  private readonly lapsBySession = new Map<string, LapRecord[]>();
  private readonly telemetry = new Map<string, SessionTelemetry>();
  readonly comparisons = new Map<string, ComparisonRecord>();
  // Running sessions by owner, server name and source id.
  private readonly live = new Map<string, Live>();
  private readonly idleTimer: NodeJS.Timeout;

  constructor(private readonly opts: DataOptions) {
    this.idleTimer = setInterval(() => this.endIdle(), 5_000);
    this.idleTimer.unref();
  }

  close(): void {
    clearInterval(this.idleTimer);
    for (const l of this.live.values()) this.persistSession(l);
  }

  // Replays a journal record of an earlier run.
  restore(record: JournalRecord): void {
    const r = record as DataRecord;
    if (r.t === "session") this.sessions.set(r.session.id, r.session);
    else if (r.t === "lap") this.addLap(r.lap);
    else if (r.t === "tel") for (const p of r.points) this.telemetryFor(p.sessionId).offer(p.driverId, p);
    else if (r.t === "trace") this.telemetryFor(r.sessionId).restore(r);
    else if (r.t === "comparison") this.comparisons.set(r.comparison.id, r.comparison);
    else if (r.t === "comparison-deleted") this.comparisons.delete(r.id);
  }

  // Sessions that were running when the last run stopped end at their last update.
  finishRestore(): void {
    for (const s of this.sessions.values()) if (s.endedAtMs === null) s.endedAtMs = s.updatedAtMs;
  }

  private persist(record: DataRecord): void {
    this.opts.persist?.(record);
  }

  private persistSession(l: Live): void {
    l.persistedAtMs = this.opts.clock.nowMs();
    this.persist({ t: "session", session: structuredClone(l.session) });
  }

  private endIdle(): void {
    const now = this.opts.clock.nowMs();
    for (const [key, l] of this.live) {
      if (now - l.session.updatedAtMs >= SESSION_IDLE_END_MS) this.endLive(key, l, l.session.updatedAtMs);
    }
  }

  private endLive(key: string, l: Live, atMs: number): void {
    l.session.endedAtMs = atMs;
    this.live.delete(key);
    this.persistSession(l);
  }

  liveSessions(): SessionRecord[] {
    this.endIdle();
    return [...this.live.values()].map((l) => l.session);
  }

  latestPoints(sessionId: string): Map<string, TelemetryPoint> {
    for (const l of this.live.values()) if (l.session.id === sessionId) return l.latest;
    return new Map();
  }

  lapsOf(sessionId: string): LapRecord[] {
    return this.lapsBySession.get(sessionId) ?? [];
  }

  // Every stored sample of the session in time order: for small sessions and tests; the API
  // reads laps and windows.
  telemetryOf(sessionId: string): TracePoint[] {
    return this.telemetryWindow(sessionId, -Infinity, Infinity);
  }

  // The session's samples in [fromMs, toMs), of the given drivers (all when none), in time order.
  telemetryWindow(sessionId: string, fromMs: number, toMs: number, drivers?: ReadonlySet<string>): TracePoint[] {
    return this.telemetry.get(sessionId)?.window(fromMs, toMs, drivers) ?? [];
  }

  // One driver's samples of one lap.
  lapTrace(sessionId: string, driverId: string, lapNumber: number): TracePoint[] {
    return this.telemetry.get(sessionId)?.lap(driverId, lapNumber) ?? [];
  }

  telemetryCount(sessionId: string): number {
    return this.telemetry.get(sessionId)?.size ?? 0;
  }

  // The stored rate of the session: one sample per car at most this often.
  telemetryStepMs(sessionId: string): number | undefined {
    return this.telemetry.get(sessionId)?.stepMs;
  }

  lapByKey(key: string): LapRecord | undefined {
    return this.lapsByKey.get(key);
  }

  private addLap(lap: LapRecord): void {
    if (this.lapsByKey.has(lap.key)) return;
    this.lapsByKey.set(lap.key, lap);
    this.laps.push(lap);
    let list = this.lapsBySession.get(lap.sessionId);
    if (!list) this.lapsBySession.set(lap.sessionId, (list = []));
    list.push(lap);
  }

  private telemetryFor(sessionId: string): SessionTelemetry {
    let t = this.telemetry.get(sessionId);
    if (!t) this.telemetry.set(sessionId, (t = new SessionTelemetry(sessionId, this.opts.telemetryBudget ?? TELEMETRY_SESSION_BUDGET)));
    return t;
  }

  // Everything stored, as journal records that rebuild it: taken now, encoded as iterated (a
  // journal compaction reads them over many turns of the event loop while ingest goes on).
  snapshot(): Iterable<JournalRecord> {
    const sessions = [...this.sessions.values()].map((s) => structuredClone(s));
    const laps = this.laps.slice();
    const comparisons = [...this.comparisons.values()].map((c) => structuredClone(c));
    const traces = [...this.telemetry.values()].map((t) => t.snapshot());
    return (function* (): Generator<DataRecord> {
      for (const session of sessions) yield { t: "session", session };
      for (const lap of laps) yield { t: "lap", lap };
      for (const comparison of comparisons) yield { t: "comparison", comparison };
      for (const t of traces) yield* t;
    })();
  }

  saveComparison(c: ComparisonRecord): void {
    this.comparisons.set(c.id, c);
    this.persist({ t: "comparison", comparison: c });
  }

  deleteComparison(id: string): void {
    this.comparisons.delete(id);
    this.persist({ t: "comparison-deleted", id });
  }

  // Ingest side.

  private ownerOf(call: CallInfo): Ownership {
    return { ownerUserId: call.owner?.userId ?? "", orgId: call.owner?.orgId ?? "" };
  }

  private liveKey(call: CallInfo, serverName: string): string {
    return `${call.owner?.userId ?? ""}\u0000${serverName}\u0000${call.headers["x-source-id"] ?? ""}`;
  }

  onSessionBatch(call: CallInfo, batch: SessionUpdateBatch): void {
    if (call.closedAtMs !== null) return;
    const names = new Set(batch.updates.map((u) => u.serverName));
    for (const name of names) {
      const session = call.sessions.get(name);
      if (session) this.onSession(call, name, session);
    }
  }

  // A new session starts on a first sight, a change of track or session type, lap counts back
  // at zero (a restart), or after the last one ended. The session clock cannot tell: some
  // simulators count it down.
  private onSession(call: CallInfo, name: string, s: Session): void {
    const now = this.opts.clock.nowMs();
    const key = this.liveKey(call, name);
    let l = this.live.get(key);
    const lapsBefore = Math.max(0, ...(l?.session.drivers.map((d) => d.totalLaps) ?? []));
    const lapsNow = Math.max(0, ...s.drivers.map((d) => d.totalLaps));
    const restarted = l !== undefined && (l.session.trackName !== s.trackName || l.session.sessionType !== s.type || (lapsBefore > 0 && lapsNow === 0));
    if (l && restarted) this.endLive(key, l, now);
    if (!l || restarted) {
      l = { session: this.newSession(call, name, s, now), persistedAtMs: 0, latest: new Map(), lastPitIn: new Map() };
      this.live.set(key, l);
      this.sessions.set(l.session.id, l.session);
    }
    this.updateSession(l.session, s, now);
    if (now - l.persistedAtMs >= SESSION_PERSIST_EVERY_MS) this.persistSession(l);
  }

  private newSession(call: CallInfo, name: string, s: Session, now: number): SessionRecord {
    const sim = s.gameType;
    return {
      ...this.ownerOf(call),
      id: `ses-${now.toString(36)}-${randomBytes(3).toString("hex")}`,
      serverName: name,
      sourceId: s.sourceId || (call.headers["x-source-id"] ?? ""),
      sim,
      trackName: s.trackName,
      trackKey: trackKey(sim, s.trackName, s.trackLayoutName, s.trackNativeId),
      layoutName: s.trackLayoutName,
      trackNativeId: s.trackNativeId,
      sessionType: s.type,
      // The source's own clock when it says; sample and lap times are on that clock too.
      startedAtMs: wholeMs(s.time) ?? now,
      endedAtMs: null,
      updatedAtMs: now,
      sessionTime: 0,
      maxLaps: 0,
      lapDist: 0,
      maxDurationSec: 0,
      numPlayers: 0,
      maxPlayers: 0,
      raining: 0,
      ambientTemp: 0,
      trackTemp: 0,
      serverIp: "",
      serverPort: 0,
      drivers: [],
    };
  }

  private updateSession(r: SessionRecord, s: Session, now: number): void {
    r.updatedAtMs = now;
    r.sessionTime = s.sessionTime;
    r.maxLaps = s.maxLaps;
    r.lapDist = s.lapDist;
    r.maxDurationSec = s.maxDurationSec;
    r.numPlayers = s.numPlayers;
    r.maxPlayers = s.maxPlayers;
    r.raining = s.raining;
    r.ambientTemp = s.ambientTemp;
    r.trackTemp = s.trackTemp;
    r.serverIp = s.serverIp;
    r.serverPort = s.serverPort;
    r.drivers = s.drivers.map(driverRecord);
  }

  // Every frame of the batch: a lap number seen in an earlier session of the same server is new
  // here (repeats within a session are dropped by lap key).
  onLapBatch(call: CallInfo, batch: LapFrameBatch): void {
    if (call.closedAtMs !== null) return;
    const now = this.opts.clock.nowMs();
    for (const frame of batch.frames) {
      const key = this.liveKey(call, call.serverName);
      let l = this.live.get(key);
      if (!l) {
        // A lap before any session: open one from what the lap says.
        this.onSession(call, call.serverName, create(SessionSchema, { trackName: frame.trackName, trackLayoutName: frame.trackLayoutName, trackNativeId: frame.trackNativeId }));
        l = this.live.get(key)!;
      }
      const lap = this.lapRecord(l, frame, now);
      if (this.lapsByKey.has(lap.key)) continue;
      l.lastPitIn.set(lap.driverId, lap.pitIn);
      this.addLap(lap);
      this.persist({ t: "lap", lap });
    }
  }

  private lapRecord(l: Live, f: LapFrame, now: number): LapRecord {
    const s = l.session;
    const driverId = f.driverId.toString();
    const driver = s.drivers.find((d) => d.id === driverId);
    const latest = l.latest.get(driverId);
    const timed = f.countLap === CountLap.COUNT_LAP_AND_TIME;
    const invalidReason = f.lapTimeMs === 0 ? InvalidReason.INCOMPLETE : !timed ? InvalidReason.CUT_TRACK : InvalidReason.NONE;
    const top = this.topSpeedKmh(s.id, driverId, f.lapNumber);
    return {
      ownerUserId: s.ownerUserId,
      orgId: s.orgId,
      key: `${s.id}.${driverId}.${f.lapNumber}`,
      sessionId: s.id,
      serverName: s.serverName,
      sim: s.sim,
      trackName: s.trackName || f.trackName,
      trackKey: s.trackKey,
      driverId,
      driverName: f.driverName,
      vehicleName: f.vehicleName,
      vehicleClass: driver?.vehicleClass ?? "",
      lapNumber: f.lapNumber,
      lapTimeMs: f.lapTimeMs,
      sector1Ms: f.sector1Ms,
      sector2Ms: f.sector2Ms,
      sector3Ms: f.sector3Ms,
      place: f.placeAtClose,
      lapsBehindLeader: f.lapsBehindLeader,
      gapToLeaderMs: f.gapToLeaderMs,
      valid: invalidReason === InvalidReason.NONE,
      invalidReason,
      pitIn: f.inPits,
      pitOut: l.lastPitIn.get(driverId) ?? false,
      closedAtMs: wholeMs(f.closedAt) ?? now,
      ambientTemp: s.ambientTemp,
      trackTemp: s.trackTemp,
      raining: s.raining,
      fuelStartL: num(latest?.fuel),
      compoundFront: latest?.compoundFront ?? "",
      compoundRear: latest?.compoundRear ?? "",
      topSpeedKmh: top,
    };
  }

  private topSpeedKmh(sessionId: string, driverId: string, lapNumber: number): number {
    let top = 0;
    for (const p of this.lapTrace(sessionId, driverId, lapNumber)) top = Math.max(top, p.speed * 3.6);
    return Math.round(top * 10) / 10;
  }

  onTelemetryBatch(call: CallInfo, batch: TelemetrySampleBatch): void {
    if (call.closedAtMs !== null) return;
    const l = this.live.get(this.liveKey(call, call.serverName));
    if (!l) return; // telemetry before the session: nothing to file it under
    const stored: TelemetryPoint[] = [];
    const telemetry = this.telemetryFor(l.session.id);
    for (const sample of batch.samples) {
      if (sample.payload.case !== "motion") continue;
      const driverId = sample.driverId.toString();
      const p = this.point(l.session.id, driverId, sample.payload.value, call.details.get(sample.driverId));
      l.latest.set(driverId, p);
      if (telemetry.offer(driverId, p)) stored.push(p);
    }
    if (stored.length > 0) this.opts.persist?.({ t: "tel", points: stored });
  }

  private point(sessionId: string, driverId: string, m: MotionFrame, d: DetailFrame | undefined): TelemetryPoint {
    const v = m.localVelocity;
    const speed = v ? Math.hypot(v.x, v.y, v.z) : 0;
    return {
      sessionId,
      driverId,
      tMs: wholeMs(m.time) ?? this.opts.clock.nowMs(),
      x: m.position?.x ?? 0,
      y: m.position?.y ?? 0,
      z: m.position?.z ?? 0,
      yaw: m.euler?.yaw ?? 0,
      speed,
      vx: v?.x ?? 0,
      vy: v?.y ?? 0,
      vz: v?.z ?? 0,
      throttle: m.throttle,
      brake: m.brake,
      steering: m.steering,
      clutch: m.clutch,
      gear: m.gear,
      rpm: m.engineRpm,
      lapNumber: m.lapNumber,
      elapsed: m.elapsedTime,
      sector: m.currentSector,
      inPitLane: m.inPitLane,
      fuel: num(d?.fuel),
      fuelCapacity: num(d?.fuelCapacity),
      compoundFront: d?.frontTireCompound ?? "",
      compoundRear: d?.rearTireCompound ?? "",
    };
  }
}
