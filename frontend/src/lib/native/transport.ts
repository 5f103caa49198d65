// What the page needs from the native side: operations by name and named events. The two
// transports (QWebChannel in the window, a WebSocket in a browser) and the test fake implement it.

export type EventHandler = (payload: unknown) => void;

export interface NativeTransport {
  call(service: string, method: string, args: unknown[]): Promise<unknown>;
  /** Subscribes to every event; the transport hands each event to `onEvent`. */
  listen(onEvent: (name: string, payload: unknown) => void): void;
  /**
   * Tells the host which events the page follows now, so that it sends no others (a hidden
   * page follows no live events). A host that does not know the message sends every event.
   */
  follow?(names: string[]): void;
  readonly kind: 'qwebchannel' | 'websocket' | 'none';
}

export class NativeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'NativeError';
  }
}

export const kBridgeUnavailable = 'native bridge unavailable';

/** Used when neither the window's channel nor a bridge address exists: the page is cloud-only. */
export class UnavailableTransport implements NativeTransport {
  readonly kind = 'none';
  call(): Promise<unknown> {
    return Promise.reject(new NativeError(kBridgeUnavailable));
  }
  listen(): void {}
}

/** Parses a JSON text answer; an object whose only key is `error` is a failure. */
export function decodeAnswer(text: unknown): unknown {
  if (typeof text !== 'string') {
    if (text === undefined || text === null) return null;
    return text;
  }
  if (text === '') return null;
  const value: unknown = JSON.parse(text);
  if (value && typeof value === 'object' && !Array.isArray(value)) {
    const keys = Object.keys(value);
    const err = (value as Record<string, unknown>).error;
    if (keys.length === 1 && keys[0] === 'error' && typeof err === 'string') {
      throw new NativeError(err);
    }
  }
  return value;
}

/** The message of any thrown value, for showing to the user. */
export function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === 'string') return err;
  return String(err);
}
