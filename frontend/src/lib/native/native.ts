import { hasWebChannel, QWebChannelTransport } from './qwebchannel';
import { UnavailableTransport, type EventHandler, type NativeTransport } from './transport';
import { WebSocketTransport } from './websocket';

// `native.call` / `native.on` over whichever transport the page started with. Every event is
// fanned out to its handlers; a handler that throws does not stop the others. The host is told
// which events have handlers (once per change, after the current task), so it does not send
// events that nobody here would handle.
export class Native {
  private readonly handlers = new Map<string, Set<EventHandler>>();
  private followed = '';
  private followQueued = false;

  constructor(readonly transport: NativeTransport) {
    transport.listen((name, payload) => this.dispatch(name, payload));
  }

  get available(): boolean {
    return this.transport.kind !== 'none';
  }

  call<T = unknown>(service: string, method: string, args: unknown[] = []): Promise<T> {
    return this.transport.call(service, method, args) as Promise<T>;
  }

  /** Follows an event; returns the function that stops following it. */
  on(name: string, handler: EventHandler): () => void {
    let set = this.handlers.get(name);
    if (!set) {
      set = new Set();
      this.handlers.set(name, set);
    }
    set.add(handler);
    this.queueFollow();
    return () => {
      set.delete(handler);
      if (set.size === 0 && this.handlers.get(name) === set) this.handlers.delete(name);
      this.queueFollow();
    };
  }

  /** The events that have a handler, sorted. */
  followedEvents(): string[] {
    return [...this.handlers.keys()].sort();
  }

  private queueFollow(): void {
    if (this.followQueued || !this.transport.follow) return;
    this.followQueued = true;
    queueMicrotask(() => {
      this.followQueued = false;
      const names = this.followedEvents();
      const key = names.join('\n');
      if (key === this.followed) return;
      this.followed = key;
      this.transport.follow?.(names);
    });
  }

  dispatch(name: string, payload: unknown): void {
    for (const handler of [...(this.handlers.get(name) ?? [])]) {
      try {
        handler(payload);
      } catch (err) {
        console.error(`event handler for ${name} failed`, err);
      }
    }
  }
}

/** Picks the transport once at start: the window's channel, else the bridge address, else none. */
export function chooseTransport(bridgeUrl: string | undefined): NativeTransport {
  if (hasWebChannel()) return new QWebChannelTransport();
  if (bridgeUrl) return new WebSocketTransport(bridgeUrl);
  return new UnavailableTransport();
}
