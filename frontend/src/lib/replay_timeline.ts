// A whole session's replay over the cloud's chunks: playback moves on a clock of its own across
// chunk boundaries, the chunks ahead are fetched before they are needed, and it ends at the end
// of the session, not at the first chunk without a completed lap.

export interface ReplaySpan {
  chunkStartSec: number;
  chunkEndSec: number;
}

/** Chunks fetched ahead of the one playing. */
export const kChunksAhead = 2;

export class ReplayTimeline<C extends ReplaySpan> {
  private readonly chunks = new Map<number, C>();
  private readonly pending = new Map<number, Promise<C | undefined>>();
  private chunkSec = 0;
  private failed = '';

  /**
   * `fetch` loads the chunk that starts at a second; `durationSec` is how long the session ran
   * (0 while unknown: then the replay ends at the first chunk that comes back empty).
   * `changed` is called whenever a chunk arrives.
   */
  constructor(
    private readonly fetch: (startSec: number) => Promise<C>,
    private durationSec: number,
    private readonly changed: () => void = () => {},
    private readonly isEmpty: (chunk: C) => boolean = () => false,
  ) {}

  setDuration(sec: number): void {
    this.durationSec = Math.max(0, sec);
    this.changed();
  }

  /** The end of the session, as far as it is known. */
  get endSec(): number {
    return this.durationSec;
  }

  /** The last fetch error, '' when none. */
  get error(): string {
    return this.failed;
  }

  /** The chunk that holds `sec`, when it has arrived. */
  chunkAt(sec: number): C | undefined {
    const start = this.startOf(sec);
    return start === undefined ? this.chunks.get(0) : this.chunks.get(start);
  }

  /** Fetches the chunk of `sec` and the ones after it, unless fetched or on their way. */
  prefetch(sec: number): void {
    const first = this.startOf(sec) ?? 0;
    const step = this.chunkSec || 0;
    for (let i = 0; i <= (step > 0 ? kChunksAhead : 0); i++) {
      const start = first + i * step;
      if (this.durationSec > 0 && start >= this.durationSec && start > 0) break;
      this.load(start);
    }
  }

  /**
   * Where playback is after `elapsedSec` of wall time at `speed` from `at`: it runs on while the
   * chunks it crosses have arrived, waits at the first one that has not, and stops at the end.
   */
  advance(at: number, elapsedSec: number, speed: number): { at: number; waiting: boolean; ended: boolean } {
    if (this.chunkSec <= 0) {
      // Nothing has arrived yet: the first chunk says how long chunks are.
      this.prefetch(at);
      return { at, waiting: true, ended: false };
    }
    let next = at + Math.max(0, elapsedSec) * speed;
    const end = this.durationSec;
    if (end > 0 && next >= end) next = end;
    const start = this.startOf(next);
    if (start !== undefined && !this.chunks.has(start)) {
      // Hold at the start of the chunk on its way; playing goes on when it arrives.
      this.prefetch(next);
      return { at: Math.max(at, start), waiting: true, ended: false };
    }
    const chunk = this.chunkAt(next);
    const ended = (end > 0 && next >= end) || (end === 0 && chunk !== undefined && this.isEmpty(chunk));
    this.prefetch(next);
    return { at: next, waiting: false, ended };
  }

  private startOf(sec: number): number | undefined {
    if (this.chunkSec <= 0) return undefined;
    return Math.floor(Math.max(0, sec) / this.chunkSec) * this.chunkSec;
  }

  private load(start: number): void {
    if (this.chunks.has(start) || this.pending.has(start)) return;
    const request = this.fetch(start).then(
      (chunk) => {
        this.pending.delete(start);
        this.failed = '';
        const first = this.chunkSec <= 0;
        if (first) this.chunkSec = chunk.chunkEndSec - chunk.chunkStartSec;
        this.chunks.set(chunk.chunkStartSec, chunk);
        // Now that chunks have a length, the ones ahead can be asked for.
        if (first) this.prefetch(chunk.chunkStartSec);
        this.changed();
        return chunk;
      },
      (err: unknown) => {
        this.pending.delete(start);
        this.failed = err instanceof Error ? err.message : String(err);
        this.changed();
        return undefined;
      },
    );
    this.pending.set(start, request);
  }
}
