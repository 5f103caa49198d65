import { decodeAnswer, NativeError, type NativeTransport } from './transport';

// The desktop window's channel: one object `native` with `call(service, method, argsJson)` and
// the signal `event(name, payloadJson)` (see PROTOCOL.md).

interface NativeObject {
  call(service: string, method: string, argsJson: string, callback: (answer: unknown) => void): unknown;
  event: { connect(handler: (name: string, payloadJson: string) => void): void };
  /** The events the page follows, as a JSON array of names; missing on older hosts. */
  follow?(namesJson: string): void;
}

interface ChannelGlobals {
  qt?: { webChannelTransport?: unknown };
  QWebChannel?: new (transport: unknown, ready: (channel: { objects: Record<string, unknown> }) => void) => unknown;
}

const kScriptUrl = 'qrc:///qtwebchannel/qwebchannel.js';

export function hasWebChannel(g: ChannelGlobals = globalThis as ChannelGlobals): boolean {
  return g.qt?.webChannelTransport !== undefined;
}

function loadChannelScript(g: ChannelGlobals): Promise<void> {
  if (g.QWebChannel) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const script = document.createElement('script');
    script.src = kScriptUrl;
    script.onload = () => resolve();
    script.onerror = () => reject(new NativeError('cannot load qwebchannel.js'));
    document.head.appendChild(script);
  });
}

export class QWebChannelTransport implements NativeTransport {
  readonly kind = 'qwebchannel';
  private readonly object: Promise<NativeObject>;

  constructor(g: ChannelGlobals = globalThis as ChannelGlobals) {
    this.object = loadChannelScript(g).then(
      () =>
        new Promise<NativeObject>((resolve, reject) => {
          const Channel = g.QWebChannel;
          if (!Channel) return reject(new NativeError('QWebChannel is missing'));
          new Channel(g.qt?.webChannelTransport, (channel) => {
            const obj = channel.objects.native as NativeObject | undefined;
            if (obj) resolve(obj);
            else reject(new NativeError('the window exposes no native object'));
          });
        }),
    );
  }

  async call(service: string, method: string, args: unknown[]): Promise<unknown> {
    const obj = await this.object;
    return new Promise((resolve, reject) => {
      const settle = (answer: unknown) => {
        try {
          resolve(decodeAnswer(answer));
        } catch (err) {
          reject(err as Error);
        }
      };
      const returned = obj.call(service, method, JSON.stringify(args), settle);
      // Some hosts answer with a promise instead of the callback.
      if (returned && typeof (returned as Promise<unknown>).then === 'function') {
        (returned as Promise<unknown>).then(settle, reject);
      }
    });
  }

  follow(names: string[]): void {
    void this.object.then((obj) => obj.follow?.(JSON.stringify(names)), () => {});
  }

  listen(onEvent: (name: string, payload: unknown) => void): void {
    void this.object.then((obj) =>
      obj.event.connect((name, payloadJson) => {
        let payload: unknown = null;
        try {
          payload = payloadJson ? JSON.parse(payloadJson) : null;
        } catch {
          payload = null;
        }
        onEvent(name, payload);
      }),
    );
  }
}
