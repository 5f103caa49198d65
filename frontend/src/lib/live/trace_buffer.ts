import type { LiveTelemetrySample } from '$gen/stintra/timing/v1/live_pb';
import { timestampMs } from '@bufbuild/protobuf/wkt';
import type { Timestamp } from '@bufbuild/protobuf/wkt';
import { speedFromKmh, unitLabel, type SpeedUnit } from '$lib/units';

// The traces' data as the charts take it (one time column, one column per driver and channel),
// grown by appending each new batch and trimmed from the front to the last minute, so a batch
// costs its own size and not a rebuild of everything shown.
//
// Drivers are sampled at their own times (the cloud's rates adapt per car), so a driver has no
// value on most rows of the shared time column. Those cells are `undefined`, which the charts
// draw across; `null` is kept for a real pause in a driver's data, where his line breaks.

export const kTraceWindowMs = 60_000;

/** A driver's samples further apart than this are a pause in his data, not his sampling rate. */
export const kTraceGapMs = 2_500;

/** What the traces read of a sample: a live one, or a recorded one of a past session. */
export type TraceSample = Pick<LiveTelemetrySample, 'driverId' | 'throttle' | 'brake'> & {
  time?: Timestamp;
  elapsedTime?: number;
  localVelocity?: { x: number; y: number; z: number };
};

export const kChannels = [
  {
    title: (u: SpeedUnit) => `Speed (${unitLabel(u)})`,
    pick: (s: TraceSample, u: SpeedUnit) => {
      const v = s.localVelocity;
      return v ? speedFromKmh(Math.hypot(v.x, v.y, v.z) * 3.6, u) : 0;
    },
  },
  { title: () => 'Throttle (%)', pick: (s: TraceSample) => s.throttle * 100 },
  { title: () => 'Brake (%)', pick: (s: TraceSample) => s.brake * 100 },
] as const;

export function sampleMs(s: TraceSample): number {
  return s.time ? timestampMs(s.time) : (s.elapsedTime ?? 0) * 1000;
}

type Column = (number | null | undefined)[];

export class TraceBuffer {
  /** Seconds since the origin (the first sample, unless given); the x column of every chart. */
  readonly times: number[] = [];
  private readonly rowMs: number[] = [];
  private readonly columns = new Map<bigint, Column[]>();
  /** Each driver's newest sample time. */
  private readonly lastMs = new Map<bigint, number>();
  private originMs: number | null = null;
  private unit: SpeedUnit = 'kmh';

  get speedUnit(): SpeedUnit {
    return this.unit;
  }

  /** Shows speeds in `unit` from now on, the ones held included. */
  setSpeedUnit(unit: SpeedUnit): void {
    if (unit === this.unit) return;
    const factor = speedFromKmh(1, unit) / speedFromKmh(1, this.unit);
    this.unit = unit;
    for (const cols of this.columns.values()) {
      const speed = cols[0];
      for (let i = 0; i < speed.length; i++) if (typeof speed[i] === 'number') speed[i] = (speed[i] as number) * factor;
    }
  }

  get length(): number {
    return this.times.length;
  }

  /** The drivers with a column, in the order they first appeared. */
  get drivers(): bigint[] {
    return [...this.columns.keys()];
  }

  /** The chart data of channel `c`: times, then one column per driver. */
  data(c: number): [number[], ...Column[]] {
    return [this.times, ...[...this.columns.values()].map((cols) => cols[c])];
  }

  /** Empties the buffer; `originMs` is the time x counts from (else the first sample's). */
  clear(originMs: number | null = null): void {
    this.times.length = 0;
    this.rowMs.length = 0;
    this.columns.clear();
    this.lastMs.clear();
    this.originMs = originMs;
  }

  /** Drops the drivers not in `ids`. */
  keep(ids: Set<bigint>): void {
    for (const id of [...this.columns.keys()]) {
      if (ids.has(id)) continue;
      this.columns.delete(id);
      this.lastMs.delete(id);
    }
    if (this.columns.size === 0) this.clear();
  }

  append(batch: TraceSample[]): void {
    for (const s of batch) {
      const ms = sampleMs(s);
      this.originMs ??= ms;
      const row = this.rowAt(ms);
      const cols = this.columnsOf(s.driverId);
      kChannels.forEach((ch, c) => (cols[c][row] = ch.pick(s, this.unit)));
      const last = this.lastMs.get(s.driverId);
      if (last !== undefined && ms <= last) continue;
      this.lastMs.set(s.driverId, ms);
      if (last !== undefined && ms - last > kTraceGapMs) this.breakLine(cols, row, last);
    }
    this.trim();
  }

  private columnsOf(id: bigint): Column[] {
    let cols = this.columns.get(id);
    if (!cols) {
      cols = kChannels.map(() => new Array<number | null | undefined>(this.times.length).fill(undefined));
      this.columns.set(id, cols);
    }
    return cols;
  }

  /** A null between the driver's sample at `row` and his previous one, at `lastMs`. */
  private breakLine(cols: Column[], row: number, lastMs: number): void {
    for (let i = row - 1; i >= 0 && this.rowMs[i] > lastMs; i--) {
      if (cols[0][i] !== undefined) continue;
      cols.forEach((col) => (col[i] = null));
      return;
    }
    // No row of anyone between the two: one of his own, halfway.
    const at = this.insertRow(row, lastMs + (this.rowMs[row] - lastMs) / 2);
    cols.forEach((col) => (col[at] = null));
  }

  /** The row of time `ms`: usually the last one or a new one after it. */
  private rowAt(ms: number): number {
    const n = this.rowMs.length;
    if (n === 0 || ms > this.rowMs[n - 1]) return this.insertRow(n, ms);
    // Drivers of one tick share its time: the match is almost always at the end.
    for (let i = n - 1; i >= 0; i--) {
      if (this.rowMs[i] === ms) return i;
      if (this.rowMs[i] < ms) return this.insertRow(i + 1, ms);
    }
    return this.insertRow(0, ms);
  }

  private insertRow(at: number, ms: number): number {
    this.rowMs.splice(at, 0, ms);
    this.times.splice(at, 0, (ms - (this.originMs ?? ms)) / 1000);
    for (const cols of this.columns.values()) for (const col of cols) col.splice(at, 0, undefined);
    return at;
  }

  private trim(): void {
    const n = this.rowMs.length;
    if (n === 0) return;
    const from = this.rowMs[n - 1] - kTraceWindowMs;
    let k = 0;
    while (k < n && this.rowMs[k] < from) k++;
    if (k === 0) return;
    this.rowMs.splice(0, k);
    this.times.splice(0, k);
    for (const cols of this.columns.values()) for (const col of cols) col.splice(0, k);
  }
}
