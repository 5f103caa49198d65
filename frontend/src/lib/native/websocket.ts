import { NativeError, type NativeTransport } from './transport';

// The loopback WebSocket bridge of `stintra-desktop --bridge-ws` (see PROTOCOL.md). Calls made
// while the socket is (re)connecting wait for it; a lost connection fails the pending calls and
// reconnects with back-off, so a restarted host is picked up without reloading the page.

interface Pending {
  resolve: (value: unknown) => void;
  reject: (err: Error) => void;
}

type SocketFactory = (url: string) => WebSocket;

export class WebSocketTransport implements NativeTransport {
  readonly kind = 'websocket';
  private socket: WebSocket | null = null;
  private opened: Promise<WebSocket> | null = null;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private onEvent: (name: string, payload: unknown) => void = () => {};
  private retryDelayMs = 250;
  private followed: string[] | null = null;

  constructor(
    private readonly url: string,
    private readonly makeSocket: SocketFactory = (u) => new WebSocket(u),
  ) {}

  listen(onEvent: (name: string, payload: unknown) => void): void {
    this.onEvent = onEvent;
    void this.connect().catch(() => {});
  }

  follow(names: string[]): void {
    this.followed = names;
    this.socket?.send(JSON.stringify({ type: 'follow', names }));
  }

  async call(service: string, method: string, args: unknown[]): Promise<unknown> {
    const socket = await this.connect();
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      socket.send(JSON.stringify({ type: 'call', id, service, method, args }));
    });
  }

  private connect(): Promise<WebSocket> {
    if (this.opened) return this.opened;
    this.opened = new Promise<WebSocket>((resolve, reject) => {
      const socket = this.makeSocket(this.url);
      socket.onopen = () => {
        this.socket = socket;
        this.retryDelayMs = 250;
        // A new connection starts out sending every event: say again what the page follows.
        if (this.followed) socket.send(JSON.stringify({ type: 'follow', names: this.followed }));
        resolve(socket);
      };
      socket.onmessage = (ev) => this.handle(String(ev.data));
      socket.onclose = () => {
        const wasOpen = this.socket === socket;
        this.socket = null;
        this.opened = null;
        this.failPending('native bridge connection closed');
        if (!wasOpen) reject(new NativeError('native bridge unreachable'));
        this.scheduleReconnect();
      };
    });
    return this.opened;
  }

  private scheduleReconnect(): void {
    const delay = this.retryDelayMs;
    this.retryDelayMs = Math.min(this.retryDelayMs * 2, 5000);
    setTimeout(() => void this.connect().catch(() => {}), delay);
  }

  private failPending(message: string): void {
    for (const p of this.pending.values()) p.reject(new NativeError(message));
    this.pending.clear();
  }

  private handle(text: string): void {
    let msg: { type?: string; id?: number; result?: unknown; message?: string; name?: string; payload?: unknown };
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (msg.type === 'event' && typeof msg.name === 'string') {
      this.onEvent(msg.name, msg.payload ?? null);
      return;
    }
    const waiting = typeof msg.id === 'number' ? this.pending.get(msg.id) : undefined;
    if (!waiting) return;
    this.pending.delete(msg.id as number);
    if (msg.type === 'result') waiting.resolve(msg.result ?? null);
    else waiting.reject(new NativeError(msg.message ?? 'native call failed'));
  }
}
