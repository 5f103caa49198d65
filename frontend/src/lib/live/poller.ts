// Runs a read at once, again `everyMs` after each read, and when an event asks for it, never
// two at a time and never sooner than `minGapMs` after the last one started: a burst of events
// costs one read at the data's own rate, not one read per event. While the page is hidden it
// neither reads nor follows its events; it reads at once when the page is shown again.
// Failures are ignored until the next read.

export interface Timer {
  now(): number;
  /** Runs `fn` once after `ms`; the returned function cancels it. */
  after(fn: () => void, ms: number): () => void;
}

export const realTimer: Timer = {
  now: () => performance.now(),
  after: (fn, ms) => {
    const t = setTimeout(fn, ms);
    return () => clearTimeout(t);
  },
};

export interface Visibility {
  hidden(): boolean;
  /** Calls `fn` on every change; the returned function stops that. */
  onChange(fn: () => void): () => void;
}

export const alwaysVisible: Visibility = { hidden: () => false, onChange: () => () => {} };

/** The Page Visibility API: hidden while the window is minimised or in the tray. */
export const pageVisibility: Visibility =
  typeof document === 'undefined'
    ? alwaysVisible
    : {
        hidden: () => document.visibilityState === 'hidden',
        onChange: (fn) => {
          document.addEventListener('visibilitychange', fn);
          return () => document.removeEventListener('visibilitychange', fn);
        },
      };

export interface PollerOptions {
  everyMs: number;
  /** Defaults to `everyMs`. */
  minGapMs?: number;
  timer?: Timer;
  visibility?: Visibility;
  /** Subscribes `poke` to the events that ask for a read; returns the unsubscribe. */
  follow?: (poke: () => void) => () => void;
}

export class Poller {
  private readonly everyMs: number;
  private readonly minGapMs: number;
  private readonly timer: Timer;
  private readonly visibility: Visibility;
  private lastStart = -Infinity;
  private running = false;
  private again = false;
  private stopped = false;
  private cancelTimer: (() => void) | null = null;
  private timerAt = Infinity;
  private unfollow: (() => void) | null = null;
  private readonly offVisibility: () => void;

  constructor(
    private readonly read: () => Promise<void>,
    private readonly opts: PollerOptions,
  ) {
    this.everyMs = opts.everyMs;
    this.minGapMs = opts.minGapMs ?? opts.everyMs;
    this.timer = opts.timer ?? realTimer;
    this.visibility = opts.visibility ?? pageVisibility;
    this.offVisibility = this.visibility.onChange(() => this.visibilityChanged());
    this.visibilityChanged();
  }

  /** Asks for a read: at once when the last one is old enough, else when it will be. */
  poke(): void {
    if (this.stopped || this.visibility.hidden()) return;
    if (this.running) {
      this.again = true;
      return;
    }
    const due = this.lastStart + this.minGapMs;
    if (this.timer.now() >= due) this.run();
    else this.schedule(due);
  }

  stop(): void {
    this.stopped = true;
    this.pause();
    this.offVisibility();
  }

  private visibilityChanged(): void {
    if (this.stopped) return;
    if (this.visibility.hidden()) {
      this.pause();
      return;
    }
    if (!this.unfollow && this.opts.follow) this.unfollow = this.opts.follow(() => this.poke());
    this.poke();
  }

  private pause(): void {
    this.cancelTimers();
    this.unfollow?.();
    this.unfollow = null;
  }

  private cancelTimers(): void {
    this.cancelTimer?.();
    this.cancelTimer = null;
    this.timerAt = Infinity;
  }

  /** Makes sure a read happens at `at`, or earlier when one is set for earlier. */
  private schedule(at: number): void {
    if (this.timerAt <= at) return;
    this.cancelTimers();
    this.timerAt = at;
    this.cancelTimer = this.timer.after(
      () => {
        this.cancelTimer = null;
        this.timerAt = Infinity;
        this.poke();
      },
      Math.max(0, at - this.timer.now()),
    );
  }

  private run(): void {
    this.cancelTimers();
    this.running = true;
    this.lastStart = this.timer.now();
    void this.read()
      .catch(() => {})
      .finally(() => {
        this.running = false;
        if (this.stopped || this.visibility.hidden()) return;
        // The next read: the poll interval after this one started, or the minimum gap when an
        // event asked while it ran.
        this.schedule(this.lastStart + (this.again ? this.minGapMs : this.everyMs));
        this.again = false;
      });
  }
}
