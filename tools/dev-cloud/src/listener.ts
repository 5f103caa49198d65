// The HTTP/2 side: h2c with prior knowledge or TLS with ALPN "h2", behind
// plain TCP listeners we own, so that new connections can be refused and the
// whole server restarted on the same port without touching the HTTP/2 layer.
import * as http2 from "node:http2";
import * as net from "node:net";
import { Code, ConnectError, createConnectRouter, createContextValues, type ConnectRouter } from "@connectrpc/connect";
import {
  compressionGzip,
  universalRequestFromNodeRequest,
  universalResponseToNodeResponse,
} from "@connectrpc/connect-node";
import { callKey } from "./ingest.js";
import type { ConnectionInfo, Store, StreamKind } from "./store.js";

const PROCEDURES: Record<string, StreamKind> = {
  "/stintra.ingest.v1.SessionService/StreamSessionUpdates": "sessionUpdates",
  "/stintra.ingest.v1.SessionService/StreamLapFrames": "lapFrames",
  "/stintra.ingest.v1.TelemetryService/StreamTelemetry": "telemetry",
};

export interface ListenerOptions {
  host: string;
  port: number;
  tls?: { cert: Buffer; key: Buffer };
  routes: (router: ConnectRouter) => void;
  store: Store;
  log: (msg: string) => void;
}

// Watches the raw request body for envelope headers (1 flag byte, 4 length
// bytes) so that uncompressed messages are seen before Connect decodes them.
class EnvelopeTap {
  private header = new Uint8Array(5);
  private filled = 0;
  private remaining = 0;
  constructor(private readonly onEnvelope: (flags: number) => void) {}

  feed(chunk: Uint8Array): void {
    let i = 0;
    while (i < chunk.length) {
      if (this.remaining > 0) {
        const n = Math.min(this.remaining, chunk.length - i);
        i += n;
        this.remaining -= n;
        continue;
      }
      this.header[this.filled++] = chunk[i++];
      if (this.filled === 5) {
        this.filled = 0;
        this.remaining = new DataView(this.header.buffer).getUint32(1, false);
        this.onEnvelope(this.header[0]);
      }
    }
  }
}

async function* tapped(body: AsyncIterable<Uint8Array>, onChunk: (chunk: Uint8Array) => void): AsyncGenerator<Uint8Array> {
  for await (const chunk of body) {
    onChunk(chunk);
    yield chunk;
  }
}

export class IngestListener {
  private readonly h2: http2.Http2Server | http2.Http2SecureServer;
  private listeners: net.Server[] = [];
  private readonly sockets = new Set<net.Socket>();
  private readonly sessions = new Map<http2.Http2Session, ConnectionInfo>();
  private refuseTimer: NodeJS.Timeout | undefined;
  port: number;
  refusing = false;
  refuseUntilMs: number | null = null;
  restarts = 0;

  constructor(private readonly opts: ListenerOptions) {
    this.port = opts.port;
    const router = createConnectRouter({ connect: true, grpc: false, grpcWeb: false, acceptCompression: [compressionGzip] });
    opts.routes(router);
    const handlers = new Map(router.handlers.map((h) => [h.requestPath, h]));
    const onRequest = (req: http2.Http2ServerRequest, res: http2.Http2ServerResponse) => {
      try {
        serve(req, res);
      } catch (err) {
        opts.log(`request ${req.url}: ${String(err)}`);
        if (!res.headersSent) res.writeHead(500);
        res.end();
      }
    };
    const serve = (req: http2.Http2ServerRequest, res: http2.Http2ServerResponse) => {
      const path = (req.url ?? "").split("?", 1)[0];
      const handler = handlers.get(path);
      const kind = PROCEDURES[path];
      if (!handler || !kind) {
        res.writeHead(404).end();
        return;
      }
      // Only used to form a URL nobody reads; some clients send a bare IPv6
      // authority ("::1:8080") that would not parse.
      if (!URL.canParse(`http://${req.authority}`)) req.headers[":authority"] = "localhost";
      const conn = this.sessions.get(req.stream.session!);
      const call = opts.store.openCall(kind, path, conn?.id ?? 0, req.headers);
      const tap = new EnvelopeTap((flags) => opts.store.onEnvelope(call, flags));
      res.once("close", () => opts.store.finishCall(call, "canceled"));
      const uReq = universalRequestFromNodeRequest(req, res, undefined, createContextValues().set(callKey, call));
      const body = uReq.body as AsyncIterable<Uint8Array>;
      uReq.body = tapped(body, (chunk) => {
        opts.store.onBytes(call, chunk.length);
        tap.feed(chunk);
      });
      // When the answer is out while the client is still sending (an early
      // error, an ended stream), reset the stream with NO_ERROR so that its
      // next write fails and it reads the answer. A client that has already
      // ended its side is sending nothing and gets no reset (as HTTP/2 servers
      // commonly do): some clients lose an answer followed by a reset.
      req.stream.once("finish", () => {
        const clientDone = req.readableEnded || req.stream.state.remoteClose === 1;
        if (!req.stream.destroyed && !clientDone) req.stream.close(http2.constants.NGHTTP2_NO_ERROR);
      });
      handler(uReq)
        .then((uRes) => universalResponseToNodeResponse(uRes, res))
        .catch((reason: unknown) => {
          if (ConnectError.from(reason).code !== Code.Aborted) opts.log(`call ${call.id}: ${String(reason)}`);
        });
    };
    this.h2 = opts.tls
      ? http2.createSecureServer({ cert: opts.tls.cert, key: opts.tls.key, allowHTTP1: false, ALPNProtocols: ["h2"] }, onRequest)
      : http2.createServer({}, onRequest);
    this.h2.on("session", (session: http2.ServerHttp2Session) => {
      const socket = session.socket;
      const conn = opts.store.openConnection(`${socket.remoteAddress}:${socket.remotePort}`, !!opts.tls);
      this.sessions.set(session, conn);
      session.once("close", () => {
        this.sessions.delete(session);
        opts.store.closeConnection(conn);
      });
      session.on("error", () => undefined);
    });
    // TLS handshake failures and bad prefaces only concern that one peer.
    this.h2.on("tlsClientError", () => undefined);
    this.h2.on("sessionError", () => undefined);
  }

  get tls(): boolean {
    return !!this.opts.tls;
  }

  get listening(): boolean {
    return this.listeners.length > 0;
  }

  // "localhost" is served on both loopback families: clients may resolve it
  // to either.
  private addresses(): string[] {
    return this.opts.host === "localhost" ? ["127.0.0.1", "::1"] : [this.opts.host];
  }

  async listen(): Promise<void> {
    if (this.listening) return;
    const servers: net.Server[] = [];
    for (const [i, address] of this.addresses().entries()) {
      const server = net.createServer({ noDelay: true }, (socket) => {
        this.sockets.add(socket);
        socket.once("close", () => this.sockets.delete(socket));
        this.h2.emit("connection", socket);
      });
      try {
        await new Promise<void>((resolve, reject) => {
          server.once("error", reject);
          server.listen({ host: address, port: this.port, ipv6Only: address.includes(":") }, () => {
            server.off("error", reject);
            resolve();
          });
        });
      } catch (err) {
        // The second loopback family is optional (no IPv6 on the host).
        if (i > 0 && this.opts.host === "localhost") continue;
        for (const s of servers) s.close();
        throw err;
      }
      if (this.port === 0) this.port = (server.address() as net.AddressInfo).port;
      servers.push(server);
    }
    this.listeners = servers;
  }

  // Stops accepting; established connections are left alone.
  stopListening(): void {
    for (const s of this.listeners) s.close();
    this.listeners = [];
  }

  dropConnections(): void {
    for (const session of this.sessions.keys()) session.destroy();
    for (const socket of this.sockets) socket.destroy();
  }

  // Refuses new connections (the port is closed) for `seconds`, or until
  // accept() when seconds is null.
  refuse(seconds: number | null, drop: boolean): void {
    clearTimeout(this.refuseTimer);
    this.refusing = true;
    this.refuseUntilMs = seconds === null ? null : Date.now() + seconds * 1000;
    this.stopListening();
    if (drop) this.dropConnections();
    if (seconds !== null) {
      this.refuseTimer = setTimeout(() => {
        this.accept().catch((err) => this.opts.log(`listen again failed: ${String(err)}`));
      }, seconds * 1000);
    }
  }

  async accept(): Promise<void> {
    clearTimeout(this.refuseTimer);
    this.refuseTimer = undefined;
    this.refusing = false;
    this.refuseUntilMs = null;
    await this.listen();
  }

  async restart(): Promise<void> {
    this.stopListening();
    this.dropConnections();
    this.restarts++;
    await this.accept();
  }

  endCalls(code: Code, message: string): number {
    let n = 0;
    for (const call of this.opts.store.calls) {
      if (call.closedAtMs !== null || call.kill.signal.aborted) continue;
      call.kill.abort(new ConnectError(message, code));
      n++;
    }
    return n;
  }

  close(): void {
    clearTimeout(this.refuseTimer);
    this.stopListening();
    this.dropConnections();
    this.h2.close();
  }
}
