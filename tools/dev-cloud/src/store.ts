// Everything the server has seen: counters, the state rebuilt from the
// streams, violations and latency samples. The status port renders it.
import { fromJson, toBinary, toJson, type JsonObject, type JsonValue } from "@bufbuild/protobuf";
import type { Timestamp } from "@bufbuild/protobuf/wkt";
import {
  LapFrameSchema,
  SessionSchema,
  type DriverDelta,
  type LapFrame,
  type LapFrameBatch,
  type Session,
  type SessionDelta,
  type SessionUpdateBatch,
} from "../gen/stintra/ingest/v1/session_pb.js";
import {
  DetailFrameSchema,
  MotionFrameSchema,
  TelemetrySchema,
  type DetailFrame,
  type MotionFrame,
  type TelemetrySampleBatch,
  type WheelDetail,
} from "../gen/stintra/ingest/v1/telemetry_pb.js";
import { Code, ConnectError } from "@connectrpc/connect";
import type { KeyOwner } from "./auth.js";

export type StreamKind = "sessionUpdates" | "lapFrames" | "telemetry";
export const STREAM_KINDS: readonly StreamKind[] = ["sessionUpdates", "lapFrames", "telemetry"];

const MAX_CALLS = 500;
const MAX_CONNECTIONS = 500;
const MAX_VIOLATIONS = 1000;
export const LATENCY_WINDOW = 100_000;

// Wall-clock milliseconds with sub-millisecond resolution. The monotonic clock drifts from the
// wall clock once the system time is stepped after start, and other processes stamp with the
// wall clock: where the two part by a millisecond or more, the wall clock wins.
export function nowMs(): number {
  const wall = Date.now();
  const fine = performance.timeOrigin + performance.now();
  return Math.abs(fine - wall) < 1 ? fine : wall;
}

export function timestampToMs(ts: Timestamp | undefined): number | null {
  if (!ts) return null;
  return Number(ts.seconds) * 1000 + ts.nanos / 1e6;
}

export interface Violation {
  atMs: number;
  callId: number;
  kind: StreamKind;
  serverName: string;
  reason: string;
}

export interface CallInfo {
  id: number;
  connectionId: number;
  kind: StreamKind;
  procedure: string;
  serverName: string;
  openedAtMs: number;
  closedAtMs: number | null;
  authorized: boolean;
  probe: boolean;
  bytes: number;
  messages: number;
  envelopes: number;
  uncompressedEnvelopes: number;
  result: string | null;
  headers: Record<string, string>;
  // Not rendered: per-call working state.
  owner?: KeyOwner;
  kill: AbortController;
  deferred: string[];
  firstBatchEmpty: boolean;
  sessions: Map<string, Session>;
  details: Map<bigint, DetailFrame>;
}

export interface ConnectionInfo {
  id: number;
  remote: string;
  tls: boolean;
  openedAtMs: number;
  closedAtMs: number | null;
}

interface SessionEntry {
  snapshots: number;
  deltas: number;
  updatedAtMs: number;
  session: Session;
}

interface CarEntry {
  motionFrames: number;
  detailFrames: number;
  detailSnapshots: number;
  detailDeltas: number;
  lastMotionAtMs: number | null;
  lastMotion: MotionFrame | null;
  detail: DetailFrame | null;
}

interface LapEntry {
  serverName: string;
  driverId: number;
  lapNumber: number;
  receivedAtMs: number;
  frame: LapFrame;
}

interface LatencyFrame {
  serverName: string;
  driverId: string;
  receivedAtMs: number;
  sampleTimeMs: number;
  elapsedTime: number;
}

// The encoded size of the one `Telemetry` message that would carry this car's latest sample whole:
// the motion frame and the detail state together. It is what a sender without the motion and
// detail split would send per sample.
export function fullTelemetrySize(driverId: string, motion: MotionFrame, detail: DetailFrame | null): number {
  const whole: JsonObject = {
    ...(detail ? (toJson(DetailFrameSchema, detail) as JsonObject) : {}),
    ...(toJson(MotionFrameSchema, motion) as JsonObject),
    driverId,
  };
  return toBinary(TelemetrySchema, fromJson(TelemetrySchema, whole, { ignoreUnknownFields: true })).length;
}

// Only the key scheme survives; the key itself is never kept.
export function redactHeaders(headers: Record<string, string | string[] | undefined>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [name, value] of Object.entries(headers)) {
    if (name.startsWith(":") || value === undefined) continue;
    const text = Array.isArray(value) ? value.join(", ") : value;
    const lower = name.toLowerCase();
    if (lower === "authorization" || lower === "proxy-authorization") {
      const space = text.indexOf(" ");
      out[lower] = space > 0 ? `${text.slice(0, space)} REDACTED` : "REDACTED";
    } else {
      out[lower] = text;
    }
  }
  return out;
}

// Headers every ingest call carries, with the value when it is fixed.
const EXPECTED_HEADERS: ReadonlyArray<[string, string | null]> = [
  ["user-agent", null],
  ["connect-protocol-version", "1"],
  ["content-type", "application/connect+proto"],
  ["accept-encoding", "identity"],
  ["connect-content-encoding", "gzip"],
  ["connect-accept-encoding", "gzip"],
];
// Metadata headers; the auth probe sends none of them, so on the session
// stream their absence is judged only once the call turns out not to be one.
const METADATA_HEADERS: ReadonlyArray<[string, string | null]> = [
  ["x-server-name", null],
  ["x-protocol-version", "1"],
];

function headerProblems(headers: Record<string, string>, expected: ReadonlyArray<[string, string | null]>): string[] {
  const problems: string[] = [];
  for (const [name, want] of expected) {
    const got = headers[name];
    if (got === undefined || got === "") problems.push(`missing header "${name}"`);
    else if (want !== null && got !== want) problems.push(`header "${name}" is "${got}", want "${want}"`);
  }
  return problems;
}

function isSessionDeltaEmpty(d: SessionDelta): boolean {
  return (
    d.numPlayers === undefined &&
    d.sessionTime === undefined &&
    d.trackName === undefined &&
    d.raining === undefined &&
    d.ambientTemp === undefined &&
    d.trackTemp === undefined &&
    d.drivers.length === 0
  );
}

function isDriverDeltaEmpty(d: DriverDelta): boolean {
  for (const [k, v] of Object.entries(d)) {
    if (k !== "$typeName" && k !== "id" && v !== undefined) return false;
  }
  return true;
}

// Copies every field that is present in `from` onto `to` (explicit presence:
// absent fields are undefined, empty repeated fields carry no change).
function mergePresent(to: object, from: object, skip: ReadonlySet<string>): void {
  const target = to as Record<string, unknown>;
  for (const [k, v] of Object.entries(from)) {
    if (skip.has(k) || v === undefined) continue;
    if (Array.isArray(v) && v.length === 0) continue;
    target[k] = v;
  }
}

const SKIP_DRIVER_DELTA = new Set(["$typeName", "id"]);
const SKIP_DETAIL = new Set(["$typeName", "wheels"]);
const SKIP_WHEEL = new Set(["$typeName", "wheelIndex"]);

// A detail snapshot carries every field of its profile; these are in both
// profiles and practically never change together in a delta.
export function isDetailSnapshot(f: DetailFrame): boolean {
  return (
    f.wheels.length === 4 &&
    f.localAcceleration !== undefined &&
    f.engineMaxRpm !== undefined &&
    f.maxGears !== undefined &&
    f.fuelCapacity !== undefined &&
    f.frontTireCompound !== undefined &&
    f.rearTireCompound !== undefined &&
    f.frontTireCompoundIndex !== undefined &&
    f.rearTireCompoundIndex !== undefined
  );
}

function mergeDetail(state: DetailFrame, delta: DetailFrame): void {
  mergePresent(state, delta, SKIP_DETAIL);
  for (const wheel of delta.wheels) {
    const current = state.wheels.find((w: WheelDetail) => w.wheelIndex === wheel.wheelIndex);
    if (current) mergePresent(current, wheel, SKIP_WHEEL);
    else state.wheels.push(wheel);
  }
}

function percentile(sorted: Float64Array, p: number): number | null {
  if (sorted.length === 0) return null;
  const rank = Math.ceil((p / 100) * sorted.length) - 1;
  return sorted[Math.min(sorted.length - 1, Math.max(0, rank))];
}

const round3 = (v: number | null): number | null => (v === null ? null : Math.round(v * 1000) / 1000);

export class Store {
  readonly startedAtMs = Date.now();
  private nextCallId = 1;
  private nextConnectionId = 1;

  totals!: Record<StreamKind, { opened: number; open: number; bytes: number; messages: number }>;
  authFailures = 0;
  authProbes = 0;
  calls: CallInfo[] = [];
  connections: ConnectionInfo[] = [];
  sessions = new Map<string, SessionEntry>();
  cars = new Map<string, Map<string, CarEntry>>();
  laps: LapEntry[] = [];
  lapKeys = new Set<string>();
  duplicateLaps = 0;
  // Lap batches refused for holding the lap of `refusedLap`, as a service refuses a lap it
  // cannot take: the whole batch is answered with the rule's code.
  refusedLapBatches = 0;
  private refusedLap: { driverId: number; lapNumber: number; code: Code } | null = null;
  violations: Violation[] = [];
  violationCount = 0;
  private latency: LatencyFrame[] = [];
  private latencyNext = 0;
  private latencyCount = 0;
  private latencyMax: number | null = null;

  constructor() {
    this.reset();
  }

  reset(): void {
    const openTotals = (k: StreamKind) => this.calls.filter((c) => c.kind === k && c.closedAtMs === null).length;
    this.totals = {
      sessionUpdates: { opened: 0, open: 0, bytes: 0, messages: 0 },
      lapFrames: { opened: 0, open: 0, bytes: 0, messages: 0 },
      telemetry: { opened: 0, open: 0, bytes: 0, messages: 0 },
    };
    for (const k of STREAM_KINDS) this.totals[k].open = openTotals(k);
    this.authFailures = 0;
    this.authProbes = 0;
    // Open calls and connections stay listed: they are still live.
    this.calls = this.calls.filter((c) => c.closedAtMs === null);
    for (const c of this.calls) {
      c.bytes = 0;
      c.messages = 0;
      c.envelopes = 0;
      c.uncompressedEnvelopes = 0;
    }
    this.connections = this.connections.filter((c) => c.closedAtMs === null);
    this.sessions.clear();
    this.cars.clear();
    this.laps = [];
    this.lapKeys.clear();
    this.duplicateLaps = 0;
    this.refusedLapBatches = 0;
    this.refusedLap = null;
    this.violations = [];
    this.violationCount = 0;
    this.latency = [];
    this.latencyNext = 0;
    this.latencyCount = 0;
    this.latencyMax = null;
  }

  openConnection(remote: string, tls: boolean): ConnectionInfo {
    const conn: ConnectionInfo = { id: this.nextConnectionId++, remote, tls, openedAtMs: Date.now(), closedAtMs: null };
    this.connections.push(conn);
    if (this.connections.length > MAX_CONNECTIONS) {
      const i = this.connections.findIndex((c) => c.closedAtMs !== null);
      if (i >= 0) this.connections.splice(i, 1);
    }
    return conn;
  }

  closeConnection(conn: ConnectionInfo): void {
    if (conn.closedAtMs === null) conn.closedAtMs = Date.now();
  }

  openCall(kind: StreamKind, procedure: string, connectionId: number, rawHeaders: Record<string, string | string[] | undefined>): CallInfo {
    const headers = redactHeaders(rawHeaders);
    const call: CallInfo = {
      id: this.nextCallId++,
      connectionId,
      kind,
      procedure,
      serverName: headers["x-server-name"] ?? "",
      openedAtMs: Date.now(),
      closedAtMs: null,
      authorized: false,
      probe: false,
      bytes: 0,
      messages: 0,
      envelopes: 0,
      uncompressedEnvelopes: 0,
      result: null,
      headers,
      kill: new AbortController(),
      deferred: [],
      firstBatchEmpty: false,
      sessions: new Map(),
      details: new Map(),
    };
    this.calls.push(call);
    if (this.calls.length > MAX_CALLS) {
      const i = this.calls.findIndex((c) => c.closedAtMs !== null);
      if (i >= 0) this.calls.splice(i, 1);
    }
    this.totals[kind].opened++;
    this.totals[kind].open++;
    return call;
  }

  // Called once the key is accepted, before any message is read.
  // Until this wall-clock time, ingest calls read no further message. The client's HTTP/2
  // stream window then runs out while the connection itself stays readable: a server that
  // keeps a stream waiting without stalling the network.
  private holdReadingUntilMs = 0;

  holdReading(ms: number): number {
    this.holdReadingUntilMs = Date.now() + ms;
    return this.holdReadingUntilMs;
  }

  // Resolves once reading may go on; at once when nothing holds it.
  async readingAllowed(): Promise<void> {
    for (let left = this.holdReadingUntilMs - Date.now(); left > 0; left = this.holdReadingUntilMs - Date.now()) {
      await new Promise((resolve) => setTimeout(resolve, left));
    }
  }

  readingHeld(): boolean {
    return this.holdReadingUntilMs > Date.now();
  }

  authorize(call: CallInfo): void {
    call.authorized = true;
    for (const p of headerProblems(call.headers, EXPECTED_HEADERS)) this.violation(call, p);
    const meta = headerProblems(call.headers, METADATA_HEADERS);
    if (call.kind === "sessionUpdates") call.deferred.push(...meta);
    else for (const p of meta) this.violation(call, p);
  }

  rejectAuth(): void {
    this.authFailures++;
  }

  onBytes(call: CallInfo, n: number): void {
    call.bytes += n;
    this.totals[call.kind].bytes += n;
  }

  onEnvelope(call: CallInfo, flags: number): void {
    call.envelopes++;
    if ((flags & 0x01) === 0) {
      call.uncompressedEnvelopes++;
      if (call.uncompressedEnvelopes === 1) this.violation(call, "uncompressed envelope");
    }
  }

  private onMessage(call: CallInfo): void {
    call.messages++;
    this.totals[call.kind].messages++;
  }

  // Settles the call once; later reports (e.g. the socket closing after the
  // handler already answered) are ignored.
  finishCall(call: CallInfo, result: string): void {
    if (call.closedAtMs !== null) return;
    call.closedAtMs = Date.now();
    call.result = result;
    this.totals[call.kind].open = Math.max(0, this.totals[call.kind].open - 1);
    if (call.kind === "sessionUpdates" && call.authorized) {
      if (call.messages === 1 && call.firstBatchEmpty) {
        call.probe = true;
        this.authProbes++;
      } else {
        this.flushDeferred(call);
      }
    }
    call.deferred = [];
    call.sessions.clear();
    call.details.clear();
  }

  private flushDeferred(call: CallInfo): void {
    const pending = call.deferred;
    call.deferred = [];
    for (const p of pending) this.violation(call, p);
  }

  violation(call: CallInfo, reason: string): void {
    this.violationCount++;
    this.violations.push({ atMs: Date.now(), callId: call.id, kind: call.kind, serverName: call.serverName, reason });
    if (this.violations.length > MAX_VIOLATIONS) this.violations.shift();
  }

  onSessionBatch(call: CallInfo, batch: SessionUpdateBatch): void {
    this.onMessage(call);
    if (call.closedAtMs !== null) return; // decoded after its call ended: the client resends
    if (batch.updates.length === 0) {
      // A lone empty batch is how the auth probe asks; judge it at the end.
      if (call.messages === 1) {
        call.firstBatchEmpty = true;
        call.deferred.push("empty session update batch");
      } else {
        this.flushDeferred(call);
        this.violation(call, "empty session update batch");
      }
      return;
    }
    this.flushDeferred(call);
    const at = Date.now();
    for (const update of batch.updates) {
      const name = update.serverName;
      const payload = update.payload;
      if (payload.case === "snapshot") {
        call.sessions.set(name, payload.value);
        const entry = this.sessionEntry(name, payload.value);
        entry.session = payload.value;
        entry.snapshots++;
        entry.updatedAtMs = at;
      } else if (payload.case === "delta") {
        const delta = payload.value;
        const session = call.sessions.get(name);
        if (!session) {
          this.violation(call, `session delta for "${name}" before any snapshot on the stream`);
          continue;
        }
        if (isSessionDeltaEmpty(delta)) {
          this.violation(call, `empty session delta for "${name}"`);
          continue;
        }
        this.applySessionDelta(call, name, session, delta);
        const entry = this.sessionEntry(name, session);
        entry.session = session;
        entry.deltas++;
        entry.updatedAtMs = at;
      } else {
        this.violation(call, `session update for "${name}" without payload`);
      }
    }
  }

  private sessionEntry(name: string, session: Session): SessionEntry {
    let entry = this.sessions.get(name);
    if (!entry) {
      entry = { snapshots: 0, deltas: 0, updatedAtMs: 0, session };
      this.sessions.set(name, entry);
    }
    return entry;
  }

  private applySessionDelta(call: CallInfo, name: string, session: Session, delta: SessionDelta): void {
    if (delta.time) session.time = delta.time;
    if (delta.numPlayers !== undefined) session.numPlayers = delta.numPlayers;
    if (delta.sessionTime !== undefined) session.sessionTime = delta.sessionTime;
    if (delta.trackName !== undefined) session.trackName = delta.trackName;
    if (delta.raining !== undefined) session.raining = delta.raining;
    if (delta.ambientTemp !== undefined) session.ambientTemp = delta.ambientTemp;
    if (delta.trackTemp !== undefined) session.trackTemp = delta.trackTemp;
    for (const dd of delta.drivers) {
      if (isDriverDeltaEmpty(dd)) {
        this.violation(call, `empty driver delta for driver ${dd.id} in "${name}"`);
        continue;
      }
      const driver = session.drivers.find((d) => d.id === dd.id);
      if (!driver) {
        this.violation(call, `driver delta for unknown driver ${dd.id} in "${name}"`);
        continue;
      }
      mergePresent(driver, dd, SKIP_DRIVER_DELTA);
    }
  }

  refuseLap(rule: { driverId: number; lapNumber: number; code: Code } | null): void {
    this.refusedLap = rule;
  }

  // The error a batch holding the refused lap is answered with; undefined for any other batch.
  lapRefusal(batch: LapFrameBatch): ConnectError | undefined {
    const rule = this.refusedLap;
    if (!rule || !batch.frames.some((f) => Number(f.driverId) === rule.driverId && f.lapNumber === rule.lapNumber)) return undefined;
    this.refusedLapBatches++;
    return new ConnectError(`lap ${rule.lapNumber} of driver ${rule.driverId} cannot be taken`, rule.code);
  }

  onLapBatch(call: CallInfo, batch: LapFrameBatch): void {
    this.onMessage(call);
    if (call.closedAtMs !== null) return; // decoded after its call ended: the client resends
    if (batch.frames.length === 0) {
      this.violation(call, "empty lap frame batch");
      return;
    }
    const at = Date.now();
    for (const frame of batch.frames) {
      const key = `${call.serverName}\u0000${frame.driverId}\u0000${frame.lapNumber}`;
      if (this.lapKeys.has(key)) {
        this.duplicateLaps++;
        continue;
      }
      this.lapKeys.add(key);
      this.laps.push({
        serverName: call.serverName,
        driverId: Number(frame.driverId),
        lapNumber: frame.lapNumber,
        receivedAtMs: at,
        frame,
      });
    }
  }

  onTelemetryBatch(call: CallInfo, batch: TelemetrySampleBatch): void {
    this.onMessage(call);
    if (call.closedAtMs !== null) return; // decoded after its call ended: the client resends
    const receivedAtMs = nowMs();
    for (const sample of batch.samples) {
      const car = this.car(call.serverName, sample.driverId);
      const payload = sample.payload;
      if (payload.case === "motion") {
        car.motionFrames++;
        car.lastMotion = payload.value;
        car.lastMotionAtMs = receivedAtMs;
        const sampleTimeMs = timestampToMs(payload.value.time);
        if (sampleTimeMs !== null) {
          this.recordLatency(call.serverName, sample.driverId, receivedAtMs, sampleTimeMs, payload.value.elapsedTime);
        }
      } else if (payload.case === "detail") {
        const frame = payload.value;
        car.detailFrames++;
        if (isDetailSnapshot(frame)) {
          car.detailSnapshots++;
          call.details.set(sample.driverId, frame);
          car.detail = frame;
        } else {
          car.detailDeltas++;
          const state = call.details.get(sample.driverId);
          if (!state) {
            this.violation(call, `detail delta for driver ${sample.driverId} before any detail snapshot on the stream`);
            continue;
          }
          mergeDetail(state, frame);
          car.detail = state;
        }
      } else {
        this.violation(call, `telemetry sample for driver ${sample.driverId} without payload`);
      }
    }
  }

  private car(serverName: string, driverId: bigint): CarEntry {
    let byDriver = this.cars.get(serverName);
    if (!byDriver) {
      byDriver = new Map();
      this.cars.set(serverName, byDriver);
    }
    const id = driverId.toString();
    let car = byDriver.get(id);
    if (!car) {
      car = { motionFrames: 0, detailFrames: 0, detailSnapshots: 0, detailDeltas: 0, lastMotionAtMs: null, lastMotion: null, detail: null };
      byDriver.set(id, car);
    }
    return car;
  }

  private recordLatency(serverName: string, driverId: bigint, receivedAtMs: number, sampleTimeMs: number, elapsedTime: number): void {
    const frame: LatencyFrame = { serverName, driverId: driverId.toString(), receivedAtMs, sampleTimeMs, elapsedTime };
    if (this.latency.length < LATENCY_WINDOW) this.latency.push(frame);
    else this.latency[this.latencyNext] = frame;
    this.latencyNext = (this.latencyNext + 1) % LATENCY_WINDOW;
    this.latencyCount++;
    const latency = receivedAtMs - sampleTimeMs;
    if (this.latencyMax === null || latency > this.latencyMax) this.latencyMax = latency;
  }

  // Oldest first.
  private latencyFrames(): LatencyFrame[] {
    if (this.latency.length < LATENCY_WINDOW) return this.latency;
    return this.latency.slice(this.latencyNext).concat(this.latency.slice(0, this.latencyNext));
  }

  latencySummary(): { count: number; window: number; p50Ms: number | null; p99Ms: number | null; maxMs: number | null } {
    const values = Float64Array.from(this.latency, (f) => f.receivedAtMs - f.sampleTimeMs).sort();
    return {
      count: this.latencyCount,
      window: values.length,
      p50Ms: round3(percentile(values, 50)),
      p99Ms: round3(percentile(values, 99)),
      maxMs: round3(this.latencyMax),
    };
  }

  latencyJson(limit: number): JsonValue {
    const frames = this.latencyFrames();
    const tail = frames.slice(Math.max(0, frames.length - limit));
    return {
      ...this.latencySummary(),
      frames: tail.map((f) => ({
        serverName: f.serverName,
        driverId: f.driverId,
        receivedAtMs: round3(f.receivedAtMs),
        sampleTimeMs: round3(f.sampleTimeMs),
        latencyMs: round3(f.receivedAtMs - f.sampleTimeMs),
        elapsedTime: f.elapsedTime,
      })),
    };
  }

  statusJson(server: JsonValue): JsonValue {
    const sessions: Record<string, JsonValue> = {};
    for (const [name, e] of this.sessions) {
      sessions[name] = {
        snapshots: e.snapshots,
        deltas: e.deltas,
        updatedAtMs: e.updatedAtMs,
        session: toJson(SessionSchema, e.session, { alwaysEmitImplicit: true }),
      };
    }
    const telemetry: Record<string, Record<string, JsonValue>> = {};
    for (const [name, byDriver] of this.cars) {
      const out: Record<string, JsonValue> = {};
      for (const [id, car] of byDriver) {
        out[id] = {
          motionFrames: car.motionFrames,
          detailFrames: car.detailFrames,
          detailSnapshots: car.detailSnapshots,
          detailDeltas: car.detailDeltas,
          lastMotionAtMs: car.lastMotionAtMs === null ? null : Math.round(car.lastMotionAtMs),
          lastMotion: car.lastMotion ? toJson(MotionFrameSchema, car.lastMotion, { alwaysEmitImplicit: true }) : null,
          detail: car.detail ? toJson(DetailFrameSchema, car.detail) : null,
          fullTelemetryBytes: car.lastMotion ? fullTelemetrySize(id, car.lastMotion, car.detail) : null,
        };
      }
      telemetry[name] = out;
    }
    return {
      server,
      streams: this.totals,
      authFailures: this.authFailures,
      authProbes: this.authProbes,
      connections: this.connections.map((c) => ({ ...c })),
      calls: this.calls.map((c) => ({
        id: c.id,
        connectionId: c.connectionId,
        kind: c.kind,
        procedure: c.procedure,
        serverName: c.serverName,
        open: c.closedAtMs === null,
        openedAtMs: c.openedAtMs,
        closedAtMs: c.closedAtMs,
        authorized: c.authorized,
        probe: c.probe,
        bytes: c.bytes,
        messages: c.messages,
        envelopes: c.envelopes,
        uncompressedEnvelopes: c.uncompressedEnvelopes,
        result: c.result,
        headers: c.headers,
      })),
      sessions,
      telemetry,
      laps: this.laps.map((l) => ({
        serverName: l.serverName,
        driverId: l.driverId,
        lapNumber: l.lapNumber,
        receivedAtMs: l.receivedAtMs,
        frame: toJson(LapFrameSchema, l.frame, { alwaysEmitImplicit: true }),
      })),
      duplicateLaps: this.duplicateLaps,
      refusedLapBatches: this.refusedLapBatches,
      violationCount: this.violationCount,
      violations: this.violations.map((v) => ({ ...v })),
      latency: this.latencySummary(),
    };
  }
}
