// The one port of the dev cloud: HTTP/2 (h2c with prior knowledge, or TLS with ALPN "h2") for
// the ingest streams and HTTP/1.1 beside it for browsers, behind plain TCP listeners we own, so
// that new connections can be refused and the whole server restarted on the same port without
// touching the HTTP layers. Connect routes, the web routes and CORS are served on every port.
import * as http from "node:http";
import * as http2 from "node:http2";
import * as net from "node:net";
import { Code, ConnectError, cors, createConnectRouter, createContextValues, type ConnectRouter } from "@connectrpc/connect";
import {
  compressionGzip,
  universalRequestFromNodeRequest,
  universalResponseToNodeResponse,
} from "@connectrpc/connect-node";
import type { UniversalHandler } from "@connectrpc/connect/protocol";
import { callKey } from "./ingest.js";
import type { CallInfo, ConnectionInfo, Store, StreamKind } from "./store.js";
import type { WebRequest, WebResponse } from "./web.js";

const PROCEDURES: Record<string, StreamKind> = {
  "/stintra.ingest.v1.SessionService/StreamSessionUpdates": "sessionUpdates",
  "/stintra.ingest.v1.SessionService/StreamLapFrames": "lapFrames",
  "/stintra.ingest.v1.TelemetryService/StreamTelemetry": "telemetry",
};

const HTTP2_PREFACE = "PRI ";
const FIRST_BYTES_TIMEOUT_MS = 30_000;

// The desktop window's own origin (its asset scheme).
const APP_ORIGIN = "stintra-app://app";

// Browsers may call from the app's own pages: the desktop window, any loopback origin (the
// front-end's dev server, tests), plus those given.
export function originAllowed(origin: string, extra: readonly string[]): boolean {
  if (origin === APP_ORIGIN || extra.includes("*") || extra.includes(origin)) return true;
  try {
    const host = new URL(origin).hostname;
    return host === "localhost" || host === "127.0.0.1" || host === "[::1]";
  } catch {
    return false;
  }
}

const ALLOWED_HEADERS = [...cors.allowedHeaders, "Authorization", "X-Live-Session-Id"].join(", ");
const EXPOSED_HEADERS = cors.exposedHeaders.join(", ");

export interface ListenerOptions {
  host: string;
  port: number;
  tls?: { cert: Buffer; key: Buffer };
  routes: (router: ConnectRouter) => void;
  store: Store;
  log: (msg: string) => void;
  // Non-Connect routes (the web sign-in); answers true when it took the request.
  web?: (req: WebRequest, res: WebResponse) => Promise<boolean>;
  allowOrigins?: readonly string[];
  // More ports served exactly like the main one (the development profile's API and web ports).
  extraPorts?: readonly number[];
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
  private readonly h1 = http.createServer();
  private readonly handlers: Map<string, UniversalHandler>;
  private listeners: net.Server[] = [];
  private readonly sockets = new Set<net.Socket>();
  private readonly sessions = new Map<http2.Http2Session, ConnectionInfo>();
  private refuseTimer: NodeJS.Timeout | undefined;
  port: number;
  extraPorts: number[];
  refusing = false;
  refuseUntilMs: number | null = null;
  restarts = 0;

  constructor(private readonly opts: ListenerOptions) {
    this.port = opts.port;
    this.extraPorts = [...(opts.extraPorts ?? [])];
    const router = createConnectRouter({ connect: true, grpc: false, grpcWeb: false, acceptCompression: [compressionGzip] });
    opts.routes(router);
    this.handlers = new Map(router.handlers.map((h) => [h.requestPath, h]));
    const onRequest = (req: WebRequest, res: WebResponse) => {
      this.dispatch(req, res).catch((err: unknown) => {
        opts.log(`request ${req.url}: ${String(err)}`);
        if (!res.headersSent) (res as http.ServerResponse).writeHead(500);
        res.end();
      });
    };
    this.h1.on("request", onRequest);
    this.h1.on("clientError", (_err, socket) => socket.destroy());
    this.h2 = opts.tls
      ? http2.createSecureServer({ cert: opts.tls.cert, key: opts.tls.key, allowHTTP1: true, ALPNProtocols: ["h2", "http/1.1"] }, onRequest)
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

  private async dispatch(req: WebRequest, res: WebResponse): Promise<void> {
    const path = (req.url ?? "").split("?", 1)[0];
    if (!this.applyCors(req, res)) return;
    const kind = PROCEDURES[path];
    const handler = this.handlers.get(path);
    // Only used to form a URL nobody reads; some clients send a bare IPv6 authority
    // ("::1:8080") or none at all that would not parse.
    const authority = "authority" in req ? req.authority : req.headers.host;
    if (!URL.canParse(`http://${authority ?? ""}`)) {
      if ("authority" in req) req.headers[":authority"] = "localhost";
      else req.headers.host = "localhost";
    }
    if (kind && handler && req instanceof http2.Http2ServerRequest) this.serveIngest(kind, path, handler, req, res as http2.Http2ServerResponse);
    else if (kind) (res as http.ServerResponse).writeHead(505, { "content-type": "application/json" }).end(JSON.stringify({ code: "unimplemented", message: "the ingest streams need HTTP/2" }));
    else if (handler) await this.serveConnect(handler, req, res);
    else if (!(await this.opts.web?.(req, res))) (res as http.ServerResponse).writeHead(404).end();
  }

  // Sets the CORS answer headers; answers a preflight itself (false: nothing more to do).
  private applyCors(req: WebRequest, res: WebResponse): boolean {
    const origin = req.headers.origin;
    const allowed = typeof origin === "string" && originAllowed(origin, this.opts.allowOrigins ?? []);
    const out = res as http.ServerResponse;
    if (allowed) {
      out.setHeader("access-control-allow-origin", origin);
      out.setHeader("vary", "Origin");
      out.setHeader("access-control-expose-headers", EXPOSED_HEADERS);
    }
    if (req.method !== "OPTIONS") return true;
    if (allowed) {
      out.setHeader("access-control-allow-methods", cors.allowedMethods.join(", "));
      out.setHeader("access-control-allow-headers", ALLOWED_HEADERS);
      out.setHeader("access-control-max-age", "7200");
    }
    out.writeHead(allowed ? 204 : 403).end();
    return false;
  }

  private async serveConnect(handler: UniversalHandler, req: WebRequest, res: WebResponse): Promise<void> {
    const uReq = universalRequestFromNodeRequest(req, res, undefined, undefined);
    try {
      await universalResponseToNodeResponse(await handler(uReq), res);
    } catch (reason) {
      if (ConnectError.from(reason).code !== Code.Aborted && ConnectError.from(reason).code !== Code.Canceled) {
        this.opts.log(`${req.url}: ${String(reason)}`);
      }
    }
  }

  private serveIngest(kind: StreamKind, path: string, handler: UniversalHandler, req: http2.Http2ServerRequest, res: http2.Http2ServerResponse): void {
    const opts = this.opts;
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
  }

  // Cleartext: the HTTP/2 preface picks the HTTP/2 server, anything else is HTTP/1.1. TLS
  // chooses by ALPN inside the secure server.
  private route(socket: net.Socket): void {
    if (this.opts.tls) {
      this.h2.emit("connection", socket);
      return;
    }
    let head = Buffer.alloc(0);
    // A peer that never says which protocol it speaks is not kept forever.
    const silent = setTimeout(() => socket.destroy(), FIRST_BYTES_TIMEOUT_MS);
    socket.once("close", () => clearTimeout(silent));
    const onData = (chunk: Buffer) => {
      head = Buffer.concat([head, chunk]);
      if (head.length < HTTP2_PREFACE.length) return;
      clearTimeout(silent);
      socket.off("data", onData);
      socket.pause();
      if (head.subarray(0, HTTP2_PREFACE.length).toString("latin1") === HTTP2_PREFACE) {
        socket.unshift(head);
        this.h2.emit("connection", socket);
      } else {
        // The HTTP/1.1 parser reads the socket's handle directly: hand it the bytes read here.
        this.h1.emit("connection", socket);
        socket.emit("data", head);
        socket.resume();
      }
    };
    socket.on("data", onData);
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
    try {
      this.port = await this.listenOn(this.port, servers);
      for (const [i, p] of this.extraPorts.entries()) this.extraPorts[i] = await this.listenOn(p, servers);
    } catch (err) {
      for (const s of servers) s.close();
      throw err;
    }
    this.listeners = servers;
  }

  // Binds every address of the host on one port; returns the port bound.
  private async listenOn(port: number, servers: net.Server[]): Promise<number> {
    let bound = port;
    for (const [i, address] of this.addresses().entries()) {
      const server = net.createServer({ noDelay: true }, (socket) => {
        this.sockets.add(socket);
        socket.once("close", () => this.sockets.delete(socket));
        socket.on("error", () => undefined);
        this.route(socket);
      });
      try {
        await new Promise<void>((resolve, reject) => {
          server.once("error", reject);
          server.listen({ host: address, port: bound, ipv6Only: address.includes(":") }, () => {
            server.off("error", reject);
            resolve();
          });
        });
      } catch (err) {
        // The second loopback family is optional (no IPv6 on the host).
        if (i > 0 && this.opts.host === "localhost") continue;
        throw err;
      }
      if (bound === 0) bound = (server.address() as net.AddressInfo).port;
      servers.push(server);
    }
    return bound;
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

  endCalls(code: Code, message: string, which: (call: CallInfo) => boolean = () => true): number {
    let n = 0;
    for (const call of this.opts.store.calls) {
      if (call.closedAtMs !== null || call.kill.signal.aborted || !which(call)) continue;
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
    this.h1.close();
  }
}
