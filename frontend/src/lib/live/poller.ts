// Runs a read at once, every interval and whenever asked (an event), never two at a time: a
// request while one runs is served by one more run after it. Failures are ignored until the next
// tick.

export interface Interval {
  every(fn: () => void, ms: number): () => void;
}

export const realInterval: Interval = {
  every: (fn, ms) => {
    const t = setInterval(fn, ms);
    return () => clearInterval(t);
  },
};

export class Poller {
  private running = false;
  private again = false;
  private stopped = false;
  private readonly cancel: () => void;

  constructor(
    private readonly read: () => Promise<void>,
    intervalMs: number,
    interval: Interval = realInterval,
  ) {
    this.cancel = interval.every(() => this.poke(), intervalMs);
    this.poke();
  }

  poke(): void {
    if (this.stopped) return;
    if (this.running) {
      this.again = true;
      return;
    }
    this.running = true;
    void this.read()
      .catch(() => {})
      .finally(() => {
        this.running = false;
        if (this.again) {
          this.again = false;
          this.poke();
        }
      });
  }

  stop(): void {
    this.stopped = true;
    this.cancel();
  }
}
