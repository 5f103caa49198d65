import { ConnectError } from '@connectrpc/connect';
import { canonicalJson } from './cache';

// One shared connection per live stream kind, however many views listen. A listener joining
// with a different request restarts the connection; the connection retries with exponential
// back-off and full jitter; the last listener leaving closes it.

export type StreamStatusName = 'connecting' | 'open' | 'reconnecting' | 'error' | 'closed' | 'idle';

export interface StreamStatus {
  status: StreamStatusName;
  source: 'remote';
  lastMessageAt: number;
  reconnects: number;
  /** The last failure's message while reconnecting or failed; empty otherwise. */
  error: string;
}

function failureText(err: unknown): string {
  if (err instanceof ConnectError) return err.rawMessage || err.code.toString();
  return err instanceof Error ? err.message : String(err);
}

export interface StreamListener<State> {
  onState?: (state: State) => void;
  onStatus?: (status: StreamStatus) => void;
}

export interface StreamRecipe<Req, Msg, State> {
  open(req: Req, signal: AbortSignal): AsyncIterable<Msg>;
  reduce(state: State | undefined, msg: Msg): State | undefined;
  /** Wraps one attempt (the refresh-once rule); an error it throws counts as a failure. */
  run?<T>(attempt: () => Promise<T>): Promise<T>;
  /** True for an error that retrying cannot mend (signed out): the stream goes to "error". */
  isFatal?(err: unknown): boolean;
  /** Called with every reduced state (the cache of the sessions list). */
  onReduced?(req: Req, state: State): void;
}

export interface StreamClock {
  now(): number;
  random(): number;
  sleep(ms: number, signal: AbortSignal): Promise<void>;
}

export const realStreamClock: StreamClock = {
  now: () => Date.now(),
  random: () => Math.random(),
  sleep: (ms, signal) =>
    new Promise((resolve) => {
      const done = () => {
        clearTimeout(t);
        signal.removeEventListener('abort', done);
        resolve();
      };
      const t = setTimeout(done, ms);
      signal.addEventListener('abort', done);
    }),
};

export const kMaxAttempts = 100;
export const kBaseDelayMs = 200;
export const kMaxDelayMs = 10_000;

/** Full jitter: a random delay up to 200 ms doubled per failure, capped at 10 s. */
export function backoffDelay(failures: number, random: () => number): number {
  const ceiling = Math.min(kMaxDelayMs, kBaseDelayMs * 2 ** Math.max(0, failures - 1));
  return Math.floor(random() * ceiling);
}

export class LiveStream<Req, Msg, State> {
  private readonly listeners = new Set<StreamListener<State>>();
  private request: Req | undefined;
  private requestKey = '';
  private state: State | undefined;
  private abort: AbortController | null = null;
  private current: StreamStatus = { status: 'idle', source: 'remote', lastMessageAt: 0, reconnects: 0, error: '' };

  constructor(
    private readonly recipe: StreamRecipe<Req, Msg, State>,
    private readonly clock: StreamClock = realStreamClock,
  ) {}

  get status(): StreamStatus {
    return this.current;
  }

  get value(): State | undefined {
    return this.state;
  }

  /** Joins with `req`; returns the function that leaves. */
  subscribe(req: Req, listener: StreamListener<State>): () => void {
    this.listeners.add(listener);
    const key = canonicalJson(req);
    if (!this.abort || key !== this.requestKey) {
      this.request = req;
      this.requestKey = key;
      this.restart();
    } else {
      if (this.state !== undefined) listener.onState?.(this.state);
      listener.onStatus?.(this.current);
    }
    return () => this.leave(listener);
  }

  /** Restarts the connection with the last request (a view became visible again). */
  kick(): void {
    if (this.request !== undefined && this.listeners.size > 0) this.restart();
  }

  get listenerCount(): number {
    return this.listeners.size;
  }

  private leave(listener: StreamListener<State>): void {
    if (!this.listeners.delete(listener) || this.listeners.size > 0) return;
    this.abort?.abort();
    this.abort = null;
    this.state = undefined;
    this.setStatus({ status: 'idle', lastMessageAt: 0, reconnects: 0, error: '' });
  }

  private restart(): void {
    this.abort?.abort();
    const ctrl = new AbortController();
    this.abort = ctrl;
    this.state = undefined;
    this.setStatus({ status: 'connecting', lastMessageAt: 0, reconnects: 0, error: '' });
    void this.runLoop(this.request as Req, ctrl.signal);
  }

  private async runLoop(req: Req, signal: AbortSignal): Promise<void> {
    let failures = 0;
    for (;;) {
      if (failures > 0) await this.clock.sleep(backoffDelay(failures, this.clock.random), signal);
      if (signal.aborted) return;
      try {
        const attempt = () => this.consume(req, signal, () => (failures = 0));
        await (this.recipe.run ? this.recipe.run(attempt) : attempt());
        if (!signal.aborted) this.setStatus({ status: 'closed' });
        return;
      } catch (err) {
        if (signal.aborted) return;
        failures++;
        if (failures >= kMaxAttempts || this.recipe.isFatal?.(err)) {
          this.setStatus({ status: 'error', reconnects: failures, error: failureText(err) });
          return;
        }
        this.setStatus({ status: 'reconnecting', reconnects: failures, error: failureText(err) });
      }
    }
  }

  private async consume(req: Req, signal: AbortSignal, onMessage: () => void): Promise<void> {
    for await (const msg of this.recipe.open(req, signal)) {
      if (signal.aborted) return;
      onMessage();
      const next = this.recipe.reduce(this.state, msg);
      const changed = next !== this.state;
      this.state = next;
      this.setStatus({ status: 'open', reconnects: 0, lastMessageAt: this.clock.now(), error: '' });
      if (changed && next !== undefined) {
        this.recipe.onReduced?.(req, next);
        for (const l of [...this.listeners]) l.onState?.(next);
      }
    }
  }

  private setStatus(change: Partial<StreamStatus>): void {
    const next = { ...this.current, ...change };
    const same =
      next.status === this.current.status &&
      next.reconnects === this.current.reconnects &&
      next.status !== 'open';
    this.current = next;
    if (same) return;
    for (const l of [...this.listeners]) l.onStatus?.(next);
  }
}
