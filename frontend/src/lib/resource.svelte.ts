import { errorMessage } from './native/transport';

// One asynchronous value a page shows, with its loading and error state. A newer load wins over
// an older one still in flight.
export class Resource<T> {
  // Raw: results are replaced whole, never changed in place, so no deep proxy is needed.
  value = $state.raw<T | undefined>(undefined);
  loading = $state(false);
  error = $state('');
  private seq = 0;
  private last: (() => Promise<T>) | undefined;

  async load(fn: () => Promise<T>): Promise<void> {
    this.last = fn;
    const mine = ++this.seq;
    this.loading = true;
    this.error = '';
    try {
      const v = await fn();
      if (mine === this.seq) this.value = v;
    } catch (err) {
      if (mine === this.seq) this.error = errorMessage(err);
    } finally {
      if (mine === this.seq) this.loading = false;
    }
  }

  /** Loads again what the last load asked for ("Try again" after an error). */
  reload(): Promise<void> {
    return this.last ? this.load(this.last) : Promise.resolve();
  }

  /** Forgets the value (and any load in flight), as when what it showed is gone. */
  clear(): void {
    this.seq++;
    this.last = undefined;
    this.value = undefined;
    this.loading = false;
    this.error = '';
  }
}
