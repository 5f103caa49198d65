// The cloud's stored records: plain JSON-safe values (driver ids as decimal text), so that they
// travel to the journal and back unchanged.
import { createHash } from "node:crypto";
import type { Ownership } from "./api/caller.js";

export interface DriverRecord {
  id: string;
  name: string;
  vehicleName: string;
  vehicleClass: string;
  carNumber: number;
  place: number;
  startPosition: number;
  totalLaps: number;
  pits: number;
  inPits: boolean;
  // The ingest `Status` value.
  status: number;
  // Seconds; sector values cumulative from the start of the lap, as the simulators give them.
  bestLap: number;
  lastLap: number;
  bestSector1: number;
  bestSector2: number;
  lastSector1: number;
  lastSector2: number;
  curSector1: number;
  curSector2: number;
  timeBehindLeader: number;
  lapsBehindLeader: number;
  timeBehindNext: number;
}

export interface SessionRecord extends Ownership {
  id: string;
  serverName: string;
  sourceId: string;
  sim: string;
  trackName: string;
  trackKey: string;
  layoutName: string;
  trackNativeId: string;
  // The ingest (and live) `SessionType` value: practice 0, qualifying 1-3, race 4.
  sessionType: number;
  startedAtMs: number;
  endedAtMs: number | null;
  updatedAtMs: number;
  sessionTime: number;
  maxLaps: number;
  lapDist: number;
  maxDurationSec: number;
  numPlayers: number;
  maxPlayers: number;
  raining: number;
  ambientTemp: number;
  trackTemp: number;
  serverIp: string;
  serverPort: number;
  drivers: DriverRecord[];
}

export interface LapRecord extends Ownership {
  key: string;
  sessionId: string;
  serverName: string;
  sim: string;
  trackName: string;
  trackKey: string;
  driverId: string;
  driverName: string;
  vehicleName: string;
  vehicleClass: string;
  lapNumber: number;
  lapTimeMs: number;
  sector1Ms: number;
  sector2Ms: number;
  sector3Ms: number;
  place: number;
  lapsBehindLeader: number;
  gapToLeaderMs: number;
  valid: boolean;
  // The laps.v1 `InvalidReason` value.
  invalidReason: number;
  pitIn: boolean;
  pitOut: boolean;
  closedAtMs: number;
  ambientTemp: number;
  trackTemp: number;
  raining: number;
  fuelStartL: number;
  compoundFront: string;
  compoundRear: string;
  topSpeedKmh: number;
}

// One stored telemetry sample (thinned out; see the data store).
export interface TelemetryPoint {
  sessionId: string;
  driverId: string;
  tMs: number;
  x: number;
  y: number;
  z: number;
  yaw: number;
  // Metres per second.
  speed: number;
  vx: number;
  vy: number;
  vz: number;
  throttle: number;
  brake: number;
  steering: number;
  clutch: number;
  gear: number;
  rpm: number;
  lapNumber: number;
  elapsed: number;
  sector: number;
  inPitLane: boolean;
  fuel: number;
  fuelCapacity: number;
  compoundFront: string;
  compoundRear: string;
}

// What a stored sample keeps: the channels the lap, comparison, map, replay and pit analyses
// read. The rest of a point (heading, tyres, sectors) only feeds the live streams.
export type TracePoint = Pick<
  TelemetryPoint,
  "sessionId" | "driverId" | "tMs" | "x" | "y" | "z" | "vx" | "vy" | "vz" | "speed" | "throttle" | "brake" | "steering" | "clutch" | "gear" | "rpm" | "lapNumber" | "inPitLane" | "fuel"
>;

export interface ComparisonRecord extends Ownership {
  id: string;
  trackKey: string;
  name: string;
  lapAKey: string;
  lapBKey: string;
  overlays: string[];
  createdAtMs: number;
}

// Track identity key: SHA-1 over the normalised identity, native id preferred over the name.
export function trackKey(sim: string, trackName: string, layoutName: string, nativeId: string): string {
  const norm = (s: string) => s.trim().toLowerCase();
  const native = norm(nativeId);
  const text = native !== "" ? `native|${norm(sim)}|${native}|${norm(layoutName)}` : `name|${norm(sim)}|${norm(trackName)}|${norm(layoutName)}`;
  return createHash("sha1").update(text, "utf8").digest("hex");
}

export function vehicleKey(vehicleName: string): string {
  return vehicleName.trim().toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "");
}

export function classKey(vehicleClass: string): string {
  return vehicleKey(vehicleClass);
}
