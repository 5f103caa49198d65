// Stored records as API messages (init shapes; connect-node builds the messages).
import type { MessageInitShape } from "@bufbuild/protobuf";
import { timestampFromMs } from "@bufbuild/protobuf/wkt";
import { LapConditions, SessionType as LapSessionType, type LapSummarySchema } from "../../gen/stintra/laps/v1/laps_pb.js";
import { DriverStatus, type LiveSessionSchema, type LiveTableDriverSchema } from "../../gen/stintra/timing/v1/live_pb.js";
import type { DriverLapSchema, SessionSummarySchema } from "../../gen/stintra/timing/v1/timing_pb.js";
import { driverCount, driverResults, fastestLap } from "../analysis.js";
import type { CloudData } from "../data.js";
import { classKey, vehicleKey, type DriverRecord, type LapRecord, type SessionRecord, type TracePoint } from "../records.js";
import { inScope, notFound, publishes, type ResolvedScope } from "./caller.js";

export function sessionInScope(data: CloudData, scope: ResolvedScope, id: string): SessionRecord {
  const s = data.sessions.get(id);
  if (!s || !inScope(scope, s)) throw notFound(`no session "${id}"`);
  return s;
}

export function lapInScope(data: CloudData, scope: ResolvedScope, key: string): LapRecord {
  const lap = data.lapByKey(key);
  if (!lap || !inScope(scope, lap)) throw notFound(`no lap "${key}"`);
  return lap;
}

export function conditions(raining: number): LapConditions {
  return raining >= 0.5 ? LapConditions.WET : raining > 0.05 ? LapConditions.DAMP : LapConditions.DRY;
}

export function lapSessionType(liveType: number): LapSessionType {
  if (liveType === 0) return LapSessionType.PRACTICE;
  if (liveType >= 1 && liveType <= 3) return LapSessionType.QUALIFYING;
  return liveType === 4 ? LapSessionType.RACE : LapSessionType.UNSPECIFIED;
}

export function sessionSummary(s: SessionRecord, laps: readonly LapRecord[]): MessageInitShape<typeof SessionSummarySchema> {
  const best = fastestLap(laps);
  const finished = s.endedAtMs !== null;
  const winner = finished ? driverResults(s, laps)[0] : undefined;
  return {
    id: s.id,
    serverName: s.serverName,
    trackName: s.trackName,
    sessionType: s.sessionType,
    startedAt: timestampFromMs(s.startedAtMs),
    endedAt: s.endedAtMs === null ? undefined : timestampFromMs(s.endedAtMs),
    finalized: finished,
    driverCount: driverCount(s, laps),
    fastestLapMs: best?.lapTimeMs,
    fastestLapDriver: best?.driverName,
    maxLaps: s.maxLaps,
    lapDist: s.lapDist,
    maxDurationSec: s.maxDurationSec,
    winnerDriver: winner?.driverName || undefined,
    winnerVehicleName: winner?.vehicleName || undefined,
    ownerPublishes: publishes(s.orgId),
    sourceId: s.sourceId,
  };
}

export function liveSession(s: SessionRecord): MessageInitShape<typeof LiveSessionSchema> {
  return {
    serverName: s.serverName,
    serverIp: s.serverIp,
    serverPort: s.serverPort,
    numPlayers: s.numPlayers,
    maxPlayers: s.maxPlayers,
    trackName: s.trackName,
    sessionTime: s.sessionTime,
    sessionType: s.sessionType,
    maxLaps: s.maxLaps,
    lapDist: s.lapDist,
    raining: s.raining,
    ambientTemp: s.ambientTemp,
    trackTemp: s.trackTemp,
    maxDurationSec: s.maxDurationSec,
    trackKey: s.trackKey,
    trackLayoutName: s.layoutName,
    trackNativeId: s.trackNativeId,
    sim: s.sim,
    sourceId: s.sourceId,
  };
}

// Cumulative sector times become split times; missing values stay 0.
function split(from: number, to: number): number {
  return from > 0 && to > from ? to - from : 0;
}

const STATUS = [DriverStatus.LIVE, DriverStatus.FINISHED, DriverStatus.DNF, DriverStatus.DQ, DriverStatus.DNS];

export function liveTableDriver(d: DriverRecord, leader: DriverRecord | undefined, ahead: DriverRecord | undefined, nowMs: number): MessageInitShape<typeof LiveTableDriverSchema> {
  return {
    time: timestampFromMs(nowMs),
    position: d.place,
    driverName: d.name,
    driverNo: d.carNumber,
    vehicleName: d.vehicleName,
    bestLap: d.bestLap > 0 ? d.bestLap : 0,
    lastLap: d.lastLap > 0 ? d.lastLap : 0,
    currentSector1: d.curSector1 > 0 ? d.curSector1 : 0,
    currentSector2: split(d.curSector1, d.curSector2),
    bestSector1: d.bestSector1 > 0 ? d.bestSector1 : 0,
    bestSector2: split(d.bestSector1, d.bestSector2),
    bestSector3: d.bestLap > 0 ? split(d.bestSector2, d.bestLap) : 0,
    lastSector1: d.lastSector1 > 0 ? d.lastSector1 : 0,
    lastSector2: split(d.lastSector1, d.lastSector2),
    lastSector3: d.lastLap > 0 ? split(d.lastSector2, d.lastLap) : 0,
    gap: leader && leader !== d ? Math.max(0, d.timeBehindLeader) : 0,
    gapLaps: Math.max(0, d.lapsBehindLeader),
    interval: ahead ? Math.max(0, d.timeBehindNext) : 0,
    laps: Math.max(0, d.totalLaps),
    pits: Math.max(0, d.pits),
    driverId: BigInt(d.id),
    status: STATUS[d.status] ?? DriverStatus.UNKNOWN,
    startPosition: d.startPosition,
    posGained: d.startPosition > 0 && d.place > 0 ? d.startPosition - d.place : 0,
    inPits: d.inPits,
    classKey: classKey(d.vehicleClass),
    classDisplay: d.vehicleClass,
  };
}

export function liveTable(s: SessionRecord, nowMs: number) {
  const ordered = [...s.drivers].sort((a, b) => (a.place || 9999) - (b.place || 9999));
  return ordered.map((d, i) => liveTableDriver(d, ordered[0], i > 0 ? ordered[i - 1] : undefined, nowMs));
}

// The lap number and times, as every lap message carries them.
export function lapTimes(l: LapRecord) {
  return {
    lapNumber: Math.max(0, l.lapNumber),
    lapTimeMs: l.lapTimeMs,
    sector1Ms: l.sector1Ms,
    sector2Ms: l.sector2Ms,
    sector3Ms: l.sector3Ms,
  };
}

export function driverLap(l: LapRecord): MessageInitShape<typeof DriverLapSchema> {
  return {
    ...lapTimes(l),
    tyreCompound: l.compoundFront,
    pitIn: l.pitIn,
    pitOut: l.pitOut,
    invalid: !l.valid,
    completedAtMs: BigInt(Math.round(l.closedAtMs)),
    lapKey: l.key,
    trackTempC: l.trackTemp,
    ambientTempC: l.ambientTemp,
    fuelStartL: l.fuelStartL,
  };
}

export function lapSummary(l: LapRecord): MessageInitShape<typeof LapSummarySchema> {
  return {
    lapKey: l.key,
    organizationId: l.orgId,
    trackKey: l.trackKey,
    trackName: l.trackName,
    serverName: l.serverName,
    driverId: BigInt(l.driverId),
    driverName: l.driverName,
    vehicleName: l.vehicleName,
    ...lapTimes(l),
    topSpeedKmh: l.topSpeedKmh,
    conditions: conditions(l.raining),
    ambientTempC: l.ambientTemp,
    trackTempC: l.trackTemp,
    valid: l.valid,
    invalidReason: l.invalidReason,
    recordedAt: timestampFromMs(l.closedAtMs),
    tireCompoundFront: l.compoundFront,
    tireCompoundRear: l.compoundRear,
    fuelStartL: l.fuelStartL,
    classKey: classKey(l.vehicleClass),
    vehicleKey: vehicleKey(l.vehicleName),
  };
}

// The fields a stored sample gives both the ingest `Telemetry` and the live telemetry sample.
export function sampleMotion(p: TracePoint) {
  return {
    time: timestampFromMs(p.tMs),
    driverId: BigInt(p.driverId),
    position: { x: p.x, y: p.y, z: p.z },
    localVelocity: { x: p.vx, y: p.vy, z: p.vz },
    throttle: p.throttle,
    brake: p.brake,
    steering: p.steering,
    gear: p.gear,
  };
}
