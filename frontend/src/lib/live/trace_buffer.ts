import type { LiveTelemetrySample } from '$gen/stintra/timing/v1/live_pb';
import { timestampMs } from '@bufbuild/protobuf/wkt';

// The traces' data as the charts take it (one time column, one column per driver and channel),
// grown by appending each new batch and trimmed from the front to the last minute, so a batch
// costs its own size and not a rebuild of everything shown.

export const kTraceWindowMs = 60_000;

export const kChannels = [
  {
    title: 'Speed (km/h)',
    pick: (s: LiveTelemetrySample) => {
      const v = s.localVelocity;
      return v ? Math.hypot(v.x, v.y, v.z) * 3.6 : 0;
    },
  },
  { title: 'Throttle (%)', pick: (s: LiveTelemetrySample) => s.throttle * 100 },
  { title: 'Brake (%)', pick: (s: LiveTelemetrySample) => s.brake * 100 },
] as const;

export function sampleMs(s: LiveTelemetrySample): number {
  return s.time ? timestampMs(s.time) : s.elapsedTime * 1000;
}

type Column = (number | null)[];

export class TraceBuffer {
  /** Seconds since the first sample kept; the x column of every chart. */
  readonly times: number[] = [];
  private readonly rowMs: number[] = [];
  private readonly columns = new Map<bigint, Column[]>();
  private originMs: number | null = null;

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

  clear(): void {
    this.times.length = 0;
    this.rowMs.length = 0;
    this.columns.clear();
    this.originMs = null;
  }

  /** Drops the drivers not in `ids`. */
  keep(ids: Set<bigint>): void {
    for (const id of [...this.columns.keys()]) if (!ids.has(id)) this.columns.delete(id);
    if (this.columns.size === 0) this.clear();
  }

  append(batch: LiveTelemetrySample[]): void {
    for (const s of batch) {
      const ms = sampleMs(s);
      this.originMs ??= ms;
      const row = this.rowAt(ms);
      const cols = this.columnsOf(s.driverId);
      kChannels.forEach((ch, c) => (cols[c][row] = ch.pick(s)));
    }
    this.trim();
  }

  private columnsOf(id: bigint): Column[] {
    let cols = this.columns.get(id);
    if (!cols) {
      cols = kChannels.map(() => new Array<number | null>(this.times.length).fill(null));
      this.columns.set(id, cols);
    }
    return cols;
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
    for (const cols of this.columns.values()) for (const col of cols) col.splice(at, 0, null);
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
