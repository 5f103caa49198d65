// Reads an async iterable until a signal fires.

// Yields from `source` until `signal` fires, then throws its reason; a pending read on a silent
// stream must not keep the call alive.
//
// Each read races against its own abort promise, dropped once the read settles. A single
// never-settling promise raced against every read would keep one reaction per read, and with it
// every value ever read, for as long as the stream lasts.
export async function* untilAborted<T>(source: AsyncIterable<T>, signal: AbortSignal): AsyncGenerator<T> {
  const it = source[Symbol.asyncIterator]();
  for (;;) {
    if (signal.aborted) throw signal.reason;
    let onAbort: (() => void) | undefined;
    const aborted = new Promise<never>((_, reject) => {
      onAbort = () => reject(signal.reason);
      signal.addEventListener("abort", onAbort, { once: true });
    });
    let r: IteratorResult<T>;
    try {
      r = await Promise.race([it.next(), aborted]);
    } finally {
      if (onAbort) signal.removeEventListener("abort", onAbort);
    }
    if (r.done) return;
    yield r.value;
  }
}
