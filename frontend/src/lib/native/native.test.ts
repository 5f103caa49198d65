import { describe, expect, it, vi } from 'vitest';
import { Native } from './native';
import { initialConnectorStatus, normaliseConnectorStatus, normaliseUpdateStatus } from './status';
import { decodeAnswer, NativeError } from './transport';
import { WebSocketTransport } from './websocket';

// A socket the test answers by hand.
class FakeSocket {
  sent: { id: number; service: string; method: string; args: unknown[] }[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((ev: { data: string }) => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string) {}
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  deliver(msg: object) {
    this.onmessage?.({ data: JSON.stringify(msg) });
  }
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

function bridge() {
  const sockets: FakeSocket[] = [];
  const transport = new WebSocketTransport('ws://127.0.0.1:9/?token=t', (url) => {
    const s = new FakeSocket(url);
    sockets.push(s);
    return s as unknown as WebSocket;
  });
  const native = new Native(transport);
  return { sockets, native };
}

describe('WebSocket bridge', () => {
  it('matches answers to calls by id, in any order, and delivers events', async () => {
    const { sockets, native } = bridge();
    sockets[0].onopen?.();
    const table = native.call('LocalLiveService', 'GetTable', ['S', '']);
    const status = native.call('ConnectorService', 'Status');
    await settle();
    expect(sockets[0].sent).toEqual([
      { type: 'call', id: 1, service: 'LocalLiveService', method: 'GetTable', args: ['S', ''] },
      { type: 'call', id: 2, service: 'ConnectorService', method: 'Status', args: [] },
    ]);
    sockets[0].deliver({ type: 'error', id: 2, message: 'unknown operation: ConnectorService.Status' });
    sockets[0].deliver({ type: 'result', id: 1, result: { drivers: [], sessionId: 'x' } });
    await expect(table).resolves.toEqual({ drivers: [], sessionId: 'x' });
    await expect(status).rejects.toThrow('unknown operation: ConnectorService.Status');

    const seen: unknown[] = [];
    const off = native.on('local-live:table', (p) => seen.push(p));
    sockets[0].deliver({ type: 'event', name: 'local-live:table', payload: {} });
    off();
    sockets[0].deliver({ type: 'event', name: 'local-live:table', payload: {} });
    expect(seen).toEqual([{}]);
  });

  it('fails pending calls when the connection drops, then reconnects', async () => {
    vi.useFakeTimers();
    const { sockets, native } = bridge();
    sockets[0].onopen?.();
    const pending = native.call('AuthService', 'IsSignedIn');
    await settle();
    sockets[0].onclose?.();
    await expect(pending).rejects.toBeInstanceOf(NativeError);
    expect(sockets.length).toBe(1);
    vi.advanceTimersByTime(250);
    expect(sockets.length).toBe(2);
    expect(sockets[1].url).toBe('ws://127.0.0.1:9/?token=t');
    vi.useRealTimers();
  });
});

describe('followed events', () => {
  it('tells the host once per change which events have handlers, and again after a reconnect', async () => {
    vi.useFakeTimers();
    const { sockets, native } = bridge();
    sockets[0].onopen?.();
    const follows = (s: FakeSocket) => s.sent.filter((m) => (m as { type?: string }).type === 'follow');
    const offTable = native.on('local-live:table', () => {});
    native.on('local-live:table', () => {});
    const offPositions = native.on('local-live:positions', () => {});
    native.on('auth:signed-in', () => {});
    await settle();
    expect(follows(sockets[0])).toEqual([{ type: 'follow', names: ['auth:signed-in', 'local-live:positions', 'local-live:table'] }]);
    // One of two table handlers gone: still followed, nothing to say.
    offTable();
    await settle();
    expect(follows(sockets[0]).length).toBe(1);
    // A hidden page drops its live handlers: the host hears only what is left.
    offPositions();
    await settle();
    expect(follows(sockets[0]).at(-1)).toEqual({ type: 'follow', names: ['auth:signed-in', 'local-live:table'] });
    sockets[0].onclose?.();
    vi.advanceTimersByTime(250);
    sockets[1].onopen?.();
    expect(follows(sockets[1])).toEqual([{ type: 'follow', names: ['auth:signed-in', 'local-live:table'] }]);
    vi.useRealTimers();
  });
});

describe('QWebChannel answers', () => {
  it.each([
    ['{"drivers":null}', { drivers: null }],
    ['true', true],
    ['', null],
    ['{"channel":"beta","state":"error","version":"","notes":"","error":"feed returned 404"}', { channel: 'beta', state: 'error', version: '', notes: '', error: 'feed returned 404' }],
  ])('%s is a result', (text, want) => {
    expect(decodeAnswer(text)).toEqual(want);
  });

  it('an object whose only key is error is a failure', () => {
    expect(() => decodeAnswer('{"error":"invalid sim \\"x\\""}')).toThrow('invalid sim "x"');
  });
});

describe('status as shown', () => {
  it('starts unknown and fills what a payload leaves out', () => {
    expect(initialConnectorStatus).toMatchObject({ state: 'unknown', phase: 'phase5', canStart: false, instances: [] });
    expect(normaliseConnectorStatus({ canStart: true, instances: null, rate: { telemetryHz: 2 } })).toMatchObject({
      state: '',
      phase: '',
      canStart: true,
      instances: [],
      rate: { telemetryHz: 2, scoringHz: 0, droppedFrames: 0 },
    });
  });

  it.each([
    [{ channel: 'beta', state: 'ready', version: '1.2.0' }, { channel: 'beta', state: 'ready', version: '1.2.0', notes: '', error: '' }],
    [{ channel: 'nightly', state: 'downloading' }, { channel: 'stable', state: 'idle', version: '', notes: '', error: '' }],
    [null, { channel: 'stable', state: 'idle', version: '', notes: '', error: '' }],
  ])('update status %j', (payload, want) => {
    expect(normaliseUpdateStatus(payload)).toEqual(want);
  });
});
