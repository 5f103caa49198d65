// Stored telemetry: per session and car, the channels the analyses read, in columns of typed
// arrays cut into fixed-size chunks. A sample costs BYTES_PER_SAMPLE bytes instead of an object
// of its own, a lap or a time window is found without reading the whole session, and a chunk
// once filled is never written again (a snapshot can read it while the race goes on).
import type { JournalRecord } from "./journal.js";
import type { TracePoint } from "./records.js";

// At most one stored sample per car this often: ten a second, the finest grid lap telemetry
// and comparisons ask for.
export const TELEMETRY_STEP_MS = 100;
// A session keeps every car's telemetry from its start to its end. Whenever it reaches this many
// samples, the stored rate halves (each car keeps one sample per twice the step), so that a race
// of any length or field stays within about 200 MB. A 2-hour, 40-car race (2.88 M samples at
// 10 a second) is kept at the full rate.
export const TELEMETRY_SESSION_BUDGET = 3_000_000;
// The step never grows past this: a car keeps a sample a minute whatever happens.
const MAX_STEP_MS = 60_000;

const CHUNK_BITS = 12;
const CHUNK = 1 << CHUNK_BITS;

// Stored as 32-bit floats (about seven significant digits: a millimetre on a 10 km circuit).
const FLOATS = ["x", "y", "z", "vx", "vy", "vz", "speed", "throttle", "brake", "steering", "clutch", "rpm", "fuel"] as const;
// Time (64-bit float), the floats, lap number (32-bit), gear and pit-lane flag (a byte each).
export const BYTES_PER_SAMPLE = 8 + 4 * FLOATS.length + 4 + 1 + 1;

export type Sample = Omit<TracePoint, "sessionId" | "driverId">;

class Chunk {
  n = 0;
  readonly t = new Float64Array(CHUNK);
  // Channel c of sample i at c * CHUNK + i.
  readonly f = new Float32Array(CHUNK * FLOATS.length);
  readonly lap = new Int32Array(CHUNK);
  readonly gear = new Int8Array(CHUNK);
  readonly pit = new Uint8Array(CHUNK);
}

// One car's samples of one session, in time order (each at least the session's step after the
// one before it).
export class CarTrace {
  private chunks: Chunk[] = [];
  length = 0;
  // Lap number -> runs of sample indices, flattened [from, to, from, to, ...].
  private readonly laps = new Map<number, number[]>();
  private lastLap: number | null = null;

  constructor(
    readonly sessionId: string,
    readonly driverId: string,
  ) {}

  get lastMs(): number {
    return this.length === 0 ? -Infinity : this.timeAt(this.length - 1);
  }

  push(s: Sample): void {
    let c = this.chunks[this.chunks.length - 1];
    if (!c || c.n === CHUNK) this.chunks.push((c = new Chunk()));
    const i = c.n++;
    c.t[i] = s.tMs;
    // + 0 turns -0 into 0, as a journal record's JSON does: a snapshot rebuilds the same values.
    for (let k = 0; k < FLOATS.length; k++) c.f[k * CHUNK + i] = s[FLOATS[k]] + 0;
    c.lap[i] = s.lapNumber;
    c.gear[i] = s.gear;
    c.pit[i] = s.inPitLane ? 1 : 0;
    const index = this.length++;
    const lap = c.lap[i];
    if (lap === this.lastLap) {
      const runs = this.laps.get(lap)!;
      runs[runs.length - 1] = index + 1;
    } else {
      const runs = this.laps.get(lap);
      if (runs) runs.push(index, index + 1);
      else this.laps.set(lap, [index, index + 1]);
      this.lastLap = lap;
    }
  }

  private timeAt(i: number): number {
    return this.chunks[i >> CHUNK_BITS].t[i & (CHUNK - 1)];
  }

  at(i: number): TracePoint {
    const c = this.chunks[i >> CHUNK_BITS];
    const j = i & (CHUNK - 1);
    const f = (k: number) => c.f[k * CHUNK + j];
    return {
      sessionId: this.sessionId,
      driverId: this.driverId,
      tMs: c.t[j],
      x: f(0),
      y: f(1),
      z: f(2),
      vx: f(3),
      vy: f(4),
      vz: f(5),
      speed: f(6),
      throttle: f(7),
      brake: f(8),
      steering: f(9),
      clutch: f(10),
      rpm: f(11),
      fuel: f(12),
      lapNumber: c.lap[j],
      gear: c.gear[j],
      inPitLane: c.pit[j] === 1,
    };
  }

  private slice(from: number, to: number, out: TracePoint[]): TracePoint[] {
    for (let i = from; i < to; i++) out.push(this.at(i));
    return out;
  }

  // Every sample with this lap number, in time order.
  lap(lapNumber: number): TracePoint[] {
    const runs = this.laps.get(lapNumber) ?? [];
    const out: TracePoint[] = [];
    for (let r = 0; r < runs.length; r += 2) this.slice(runs[r], runs[r + 1], out);
    return out;
  }

  // Samples with fromMs <= time < toMs.
  window(fromMs: number, toMs: number): TracePoint[] {
    let [lo, hi] = [0, this.length];
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (this.timeAt(mid) < fromMs) lo = mid + 1;
      else hi = mid;
    }
    let end = lo;
    while (end < this.length && this.timeAt(end) < toMs) end++;
    return this.slice(lo, end, []);
  }

  // A copy keeping each sample at least stepMs after the last one kept.
  thinned(stepMs: number): CarTrace {
    const out = new CarTrace(this.sessionId, this.driverId);
    for (let i = 0; i < this.length; i++) {
      if (out.length > 0 && this.timeAt(i) - out.lastMs < stepMs) continue;
      out.push(this.at(i));
    }
    return out;
  }

  // The filled part of each chunk as it stands now; later samples go past `n` or into new
  // chunks, so these stay as they are.
  frozen(): Array<{ chunk: Chunk; n: number }> {
    return this.chunks.map((chunk) => ({ chunk, n: chunk.n }));
  }
}

// A chunk's first n samples as one journal record; its arrays as base64 of their bytes (this
// machine's byte order: the journal stays with the folder it was written in).
export interface TraceRecord extends JournalRecord {
  t: "trace";
  sessionId: string;
  driverId: string;
  stepMs: number;
  n: number;
  time: string;
  floats: string;
  lap: string;
  gear: string;
  pit: string;
}

const b64 = (a: ArrayBufferView) => Buffer.from(a.buffer, a.byteOffset, a.byteLength).toString("base64");

function encode(sessionId: string, driverId: string, stepMs: number, c: Chunk, n: number): TraceRecord {
  const floats = new Float32Array(n * FLOATS.length);
  for (let k = 0; k < FLOATS.length; k++) floats.set(c.f.subarray(k * CHUNK, k * CHUNK + n), k * n);
  return { t: "trace", sessionId, driverId, stepMs, n, time: b64(c.t.subarray(0, n)), floats: b64(floats), lap: b64(c.lap.subarray(0, n)), gear: b64(c.gear.subarray(0, n)), pit: b64(c.pit.subarray(0, n)) };
}

// Copied out of the decoded bytes: a Buffer may sit at an offset that the wider arrays cannot.
function decode<T extends Float64Array | Float32Array | Int32Array | Int8Array | Uint8Array>(text: string, make: (length: number) => T, length: number): T {
  const bytes = Buffer.from(text, "base64");
  const out = make(length);
  if (bytes.length !== out.byteLength) throw new Error(`trace column of ${bytes.length} bytes, want ${out.byteLength}`);
  new Uint8Array(out.buffer).set(bytes);
  return out;
}

// One session's telemetry.
export class SessionTelemetry {
  readonly cars = new Map<string, CarTrace>();
  size = 0;
  stepMs = TELEMETRY_STEP_MS;

  constructor(
    readonly sessionId: string,
    private readonly budget = TELEMETRY_SESSION_BUDGET,
  ) {}

  // Stores the sample unless its car has one less than the step before it; true when stored.
  offer(driverId: string, s: Sample): boolean {
    let car = this.cars.get(driverId);
    if (!car) this.cars.set(driverId, (car = new CarTrace(this.sessionId, driverId)));
    if (car.length > 0 && s.tMs - car.lastMs < this.stepMs) return false;
    car.push(s);
    if (++this.size >= this.budget) this.halve();
    return true;
  }

  private halve(): void {
    do {
      this.stepMs *= 2;
      this.size = 0;
      for (const [id, car] of this.cars) {
        const kept = car.thinned(this.stepMs);
        this.cars.set(id, kept);
        this.size += kept.length;
      }
    } while (this.size > this.budget * 0.75 && this.stepMs < MAX_STEP_MS);
  }

  // Every car's samples in [fromMs, toMs) (of the given cars, all when none), in time order.
  window(fromMs: number, toMs: number, drivers: ReadonlySet<string> = new Set()): TracePoint[] {
    const out: TracePoint[] = [];
    for (const [id, car] of this.cars) if (drivers.size === 0 || drivers.has(id)) for (const p of car.window(fromMs, toMs)) out.push(p);
    // Stable: samples of the same moment stay in the order their cars first appeared.
    return this.cars.size > 1 ? out.sort((a, b) => a.tMs - b.tMs) : out;
  }

  lap(driverId: string, lapNumber: number): TracePoint[] {
    return this.cars.get(driverId)?.lap(lapNumber) ?? [];
  }

  // The telemetry as it stands now, as journal records made when iterated.
  snapshot(): Iterable<TraceRecord> {
    const { sessionId, stepMs } = this;
    const cars = [...this.cars].map(([id, car]) => [id, car.frozen()] as const);
    return (function* () {
      for (const [id, chunks] of cars) for (const { chunk, n } of chunks) if (n > 0) yield encode(sessionId, id, stepMs, chunk, n);
    })();
  }

  restore(r: TraceRecord): void {
    this.stepMs = Math.max(this.stepMs, r.stepMs);
    const n = r.n;
    const time = decode(r.time, (k) => new Float64Array(k), n);
    const floats = decode(r.floats, (k) => new Float32Array(k), n * FLOATS.length);
    const lap = decode(r.lap, (k) => new Int32Array(k), n);
    const gear = decode(r.gear, (k) => new Int8Array(k), n);
    const pit = decode(r.pit, (k) => new Uint8Array(k), n);
    const s = {} as Record<string, number | boolean>;
    for (let i = 0; i < n; i++) {
      s.tMs = time[i];
      for (let k = 0; k < FLOATS.length; k++) s[FLOATS[k]] = floats[k * n + i];
      s.lapNumber = lap[i];
      s.gear = gear[i];
      s.inPitLane = pit[i] === 1;
      this.offer(r.driverId, s as unknown as Sample);
    }
  }
}
