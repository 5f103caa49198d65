import { describe, expect, it } from 'vitest';
import { backoffDelay, kMaxAttempts, LiveStream, type StreamClock, type StreamStatus } from './streams';

// A server stream the test feeds by hand: push messages, end it or fail it.
class FakeConnection {
  private queue: { msg?: number; err?: Error; end?: boolean }[] = [];
  private wake: (() => void) | null = null;
  aborted = false;
  constructor(readonly req: unknown, signal: AbortSignal) {
    this.signal = signal;
    signal.addEventListener('abort', this.onAbort);
  }
  private readonly signal: AbortSignal;
  private readonly onAbort = () => {
    this.aborted = true;
    this.wake?.();
  };
  push(item: { msg?: number; err?: Error; end?: boolean }) {
    this.queue.push(item);
    this.wake?.();
  }
  async *messages(): AsyncIterable<number> {
    for (;;) {
      while (this.queue.length === 0 && !this.aborted) await new Promise<void>((r) => (this.wake = r));
      if (this.aborted) return;
      const item = this.queue.shift()!;
      if (item.err) {
        this.signal.removeEventListener('abort', this.onAbort);
        throw item.err;
      }
      if (item.end) return;
      yield item.msg!;
    }
  }
}

const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

function harness(opts: { fatal?: (e: unknown) => boolean } = {}) {
  const connections: FakeConnection[] = [];
  const sleeps: number[] = [];
  const clock: StreamClock = {
    now: () => 1000,
    random: () => 0.5,
    sleep: async (ms) => {
      sleeps.push(ms);
    },
  };
  const stream = new LiveStream<{ server: string; ids?: bigint[] }, number, number[]>(
    {
      open: (req, signal) => {
        const c = new FakeConnection(req, signal);
        connections.push(c);
        return c.messages();
      },
      reduce: (state, msg) => [...(state ?? []), msg],
      isFatal: opts.fatal,
    },
    clock,
  );
  return { stream, connections, sleeps };
}

function recorder() {
  const states: number[][] = [];
  const statuses: StreamStatus[] = [];
  return {
    states,
    statuses,
    names: () => statuses.map((s) => s.status),
    listener: { onState: (s: number[]) => states.push(s), onStatus: (s: StreamStatus) => statuses.push(s) },
  };
}

describe('live stream sharing', () => {
  it('two listeners with the same request share one connection and both get the state', async () => {
    const { stream, connections } = harness();
    const a = recorder();
    const b = recorder();
    stream.subscribe({ server: 'S', ids: [1n] }, a.listener);
    await settle();
    connections[0].push({ msg: 1 });
    await settle();
    stream.subscribe({ ids: [1n], server: 'S' }, b.listener);
    await settle();
    expect(connections.length).toBe(1);
    expect(b.states).toEqual([[1]]);
    connections[0].push({ msg: 2 });
    await settle();
    expect(a.states.at(-1)).toEqual([1, 2]);
    expect(b.states.at(-1)).toEqual([1, 2]);
    expect(a.statuses.at(-1)).toMatchObject({ status: 'open', source: 'remote', lastMessageAt: 1000, reconnects: 0 });
  });

  it('a changed request aborts the running connection, resets the state and restarts', async () => {
    const { stream, connections } = harness();
    const a = recorder();
    stream.subscribe({ server: 'S' }, a.listener);
    await settle();
    connections[0].push({ msg: 1 });
    await settle();
    stream.subscribe({ server: 'T' }, recorder().listener);
    await settle();
    expect(connections.length).toBe(2);
    expect(connections[0].aborted).toBe(true);
    expect(connections[1].req).toEqual({ server: 'T' });
    expect(stream.value).toBeUndefined();
    connections[1].push({ msg: 5 });
    await settle();
    expect(a.states.at(-1)).toEqual([5]);
  });

  it('the last listener leaving aborts, clears the state and reports idle; kick restarts', async () => {
    const { stream, connections } = harness();
    const a = recorder();
    const leaveA = stream.subscribe({ server: 'S' }, a.listener);
    const leaveB = stream.subscribe({ server: 'S' }, recorder().listener);
    await settle();
    stream.kick();
    await settle();
    expect(connections.length).toBe(2);
    expect(connections[0].aborted).toBe(true);
    connections[1].push({ msg: 1 });
    await settle();
    leaveB();
    expect(connections[1].aborted).toBe(false);
    leaveA();
    expect(connections[1].aborted).toBe(true);
    expect(stream.value).toBeUndefined();
    expect(stream.status.status).toBe('idle');
  });
});

describe('live stream retries', () => {
  it('counts failures as reconnects with growing jittered delays; a message resets the count', async () => {
    const { stream, connections, sleeps } = harness();
    const a = recorder();
    stream.subscribe({ server: 'S' }, a.listener);
    await settle();
    connections[0].push({ err: new Error('down') });
    await settle();
    connections[1].push({ err: new Error('down') });
    await settle();
    expect(a.statuses.filter((s) => s.status === 'reconnecting').map((s) => s.reconnects)).toEqual([1, 2]);
    connections[2].push({ msg: 1 });
    await settle();
    expect(stream.status).toMatchObject({ status: 'open', reconnects: 0 });
    connections[2].push({ err: new Error('down') });
    await settle();
    expect(stream.status).toMatchObject({ status: 'reconnecting', reconnects: 1 });
    expect(sleeps).toEqual([100, 200, 100]);
  });

  it('reports closed when the server ends the stream, and error when retries run out', async () => {
    const { stream, connections } = harness();
    stream.subscribe({ server: 'S' }, recorder().listener);
    await settle();
    connections[0].push({ end: true });
    await settle();
    expect(stream.status.status).toBe('closed');

    const h = harness();
    h.stream.subscribe({ server: 'S' }, recorder().listener);
    for (let i = 0; i < kMaxAttempts; i++) {
      await settle();
      h.connections[i].push({ err: new Error('down') });
    }
    await settle();
    expect(h.connections.length).toBe(kMaxAttempts);
    expect(h.stream.status).toMatchObject({ status: 'error', reconnects: kMaxAttempts });
  });

  it('a fatal error (signed out) stops retrying at once', async () => {
    const { stream, connections } = harness({ fatal: () => true });
    stream.subscribe({ server: 'S' }, recorder().listener);
    await settle();
    connections[0].push({ err: new Error('unauthenticated') });
    await settle();
    expect(connections.length).toBe(1);
    expect(stream.status.status).toBe('error');
  });

  it('the back-off ceiling doubles from 200 ms and stops at 10 s', () => {
    expect([1, 2, 3, 7, 20].map((n) => backoffDelay(n, () => 0.999999))).toEqual([199, 399, 799, 9999, 9999]);
  });
});
