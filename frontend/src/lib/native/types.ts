import type { Units } from '$lib/units';

// JSON records of the native services, as they arrive over the bridge.

export interface ConnectorInstance {
  sourceID: string;
  game: string;
  processName: string;
  pid: number;
  streaming: boolean;
  serverName: string;
  drivers: number;
  // Le Mans Ultimate: "LMU shared memory" or "rF2 plug-in", once the connector reads one.
  interface?: string;
}

export interface ConnectorRate {
  telemetryHz: number;
  scoringHz: number;
  droppedFrames: number;
}

export interface ConnectorStatus {
  state: string;
  connector?: string;
  sim?: string;
  message?: string;
  phase: string;
  canStart: boolean;
  lapFrames: number;
  droppedFrames: number;
  instances: ConnectorInstance[];
  rate: ConnectorRate;
}

export interface LocalLiveSession {
  serverName: string;
  serverIp: string;
  serverPort: number;
  numPlayers: number;
  maxPlayers: number;
  trackName: string;
  sessionTime: number;
  sessionType: number;
  maxLaps: number;
  lapDist: number;
  raining: number;
  ambientTemp: number;
  trackTemp: number;
  maxDurationSec: number;
  countryCode: string;
  trackKey: string;
  trackLayoutName: string;
  trackNativeId: string;
  sim: string;
  sourceId: string;
  lastUpdatedMs: number;
}

export interface LocalLiveSessions {
  sessions: LocalLiveSession[] | null;
}

export interface LocalLiveTableDriver {
  timeMs: number;
  position: number;
  driverNation: string;
  driverColor: string;
  driverName: string;
  driverNo: number;
  vehicleName: string;
  tyreCompound: string;
  tyreLaps: number;
  bestLap: number;
  lastLap: number;
  currentSector1: number;
  currentSector2: number;
  currentSector3: number;
  bestSector1: number;
  bestSector2: number;
  bestSector3: number;
  gap: number;
  gapLaps: number;
  interval: number;
  laps: number;
  pits: number;
  topSpeed: number;
  drsState: number;
  driverId: number;
  lastSector1: number;
  lastSector2: number;
  lastSector3: number;
  status: number;
  statusReason: string;
  startPosition: number;
  posGained: number;
  inPits: boolean;
  /** The car's class, from hosts that pass on what the simulator reports. */
  classKey?: string;
  classDisplay?: string;
}

export interface LocalLiveTable {
  drivers: LocalLiveTableDriver[] | null;
  sessionId: string;
}

export interface LocalLivePosition {
  driverId: number;
  x: number;
  z: number;
  yaw: number;
  speed: number;
  lapNumber: number;
}

export interface LocalLivePositions {
  positions: LocalLivePosition[] | null;
  serverTimeMs: number;
  trackKey: string;
  trackName: string;
  trackMapBuiltAtMs: number;
}

export interface LocalLiveVector {
  x: number;
  y: number;
  z: number;
}

export interface LocalLiveWheelTelemetry {
  brakeTemp: number;
  pressure: number;
  wear: number;
  temperature: number[] | null;
}

export interface LocalLiveTelemetrySample {
  seq: number;
  timeMs: number;
  driverId: number;
  position: LocalLiveVector;
  localVelocity: LocalLiveVector;
  localAcceleration: LocalLiveVector;
  throttle: number;
  brake: number;
  steering: number;
  gear: number;
  engineRpm: number;
  fuel: number;
  fuelCapacity: number;
  wheels: LocalLiveWheelTelemetry[] | null;
  lapNumber: number;
  elapsedTime: number;
  currentSector: number;
  frontRideHeight: number;
  rearRideHeight: number;
  frontDownforce: number;
  rearDownforce: number;
  frontTireCompound: string;
  rearTireCompound: string;
}

/** A driver's completed lap in the timing service's driver-lap shape; sectors 0 when unknown. */
export interface LocalLiveDriverLap {
  lapNumber: number;
  lapTimeMs: number;
  sector1Ms: number;
  sector2Ms: number;
  sector3Ms: number;
  tyreCompound: string;
  pitIn: boolean;
  pitOut: boolean;
  invalid: boolean;
  completedAtMs: number;
}

export interface LocalLiveDriverLaps {
  laps: LocalLiveDriverLap[] | null;
}

export interface LocalLiveTelemetryResponse {
  samples: LocalLiveTelemetrySample[] | null;
  nextSeq: number;
}

export interface CacheEntry {
  hit: boolean;
  key: string;
  kind: string;
  payload: string;
  expiresAtMs: number;
}

export interface CachePutRequest {
  key: string;
  kind: string;
  scopeKind: string;
  scopeId: string;
  origin: string;
  payload: string;
  ttlMs: number;
}

export interface DesktopScope {
  kind: string;
  slug: string;
  handle: string;
}

export interface StreamingTarget {
  kind: string;
  userId: string;
  userHandle: string;
  organizationId: string;
  organizationSlug: string;
}

export interface DesktopPreferences {
  autostart: boolean;
  telemetryRateHz: number;
  pauseOnTray: boolean;
  serverUrlOverride: string;
  installPaths: Record<string, string>;
  lastScope: DesktopScope;
  streamingTarget: StreamingTarget;
  /** The units the window shows; absent from hosts that do not keep it. */
  units?: Units;
}

export interface CurrentUser {
  id: string;
  handle: string;
  name: string;
}

export interface UpdateStatus {
  channel: string;
  state: string;
  version: string;
  notes: string;
  error: string;
}

export interface SimInstallStatus {
  sim: string;
  install_path: string;
  plugin_present: boolean;
  plugin_version: string;
  plugin_enabled: boolean;
  plugin_subdir: string;
  plugin_file: string;
  download_url: string;
  needs_install: boolean;
  needs_enable: boolean;
  sim_running: boolean;
  // "LMU shared memory" for a Le Mans Ultimate that publishes its own (then no plug-in is
  // needed) or "rF2 plug-in"; absent from older hosts, which always need the plug-in.
  interface?: string;
  plugin_needed?: boolean;
  error?: string;
}
