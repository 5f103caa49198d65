// Loopback HTTP/1.1 port: the status JSON and the fault-injection controls.
import * as http from "node:http";
import type { AddressInfo } from "node:net";
import type { JsonValue } from "@bufbuild/protobuf";
import { Code } from "@connectrpc/connect";
import type { Auth } from "./auth.js";
import { codeFromName, codeName } from "./ingest.js";
import type { IngestListener } from "./listener.js";
import type { Store } from "./store.js";

class BadRequest extends Error {}

const KNOWN_PATHS = new Set([
  "/status",
  "/latency",
  "/control/end-streams",
  "/control/refuse",
  "/control/refuse-lap",
  "/control/hold-reading",
  "/control/accept",
  "/control/restart",
  "/control/reset",
  "/control/revoke-key",
  "/keys",
]);

const MAX_CONTROL_BODY = 16 * 1024;

async function readBody(req: http.IncomingMessage): Promise<string> {
  let text = "";
  for await (const chunk of req as AsyncIterable<Buffer>) {
    text += chunk.toString("utf8");
    if (text.length > MAX_CONTROL_BODY) throw new BadRequest("body too large");
  }
  return text;
}

function nonNegativeNumber(params: URLSearchParams, name: string): number | null {
  const raw = params.get(name);
  if (raw === null || raw === "") return null;
  const n = Number(raw);
  if (!Number.isFinite(n) || n < 0) throw new BadRequest(`${name} must be a non-negative number`);
  return n;
}

const flag = (params: URLSearchParams, name: string): boolean => ["1", "true", "yes"].includes(params.get(name) ?? "");

export class StatusServer {
  private readonly server: http.Server;
  port = 0;

  constructor(
    private readonly store: Store,
    private readonly ingest: IngestListener,
    private readonly log: (msg: string) => void,
    private readonly auth?: Auth,
  ) {
    this.server = http.createServer((req, res) => {
      this.handle(req)
        .then(([status, body]) => {
          res.writeHead(status, { "content-type": "application/json", "cache-control": "no-store" });
          res.end(JSON.stringify(body) + "\n");
        })
        .catch((err: unknown) => {
          const status = err instanceof BadRequest ? 400 : 500;
          res.writeHead(status, { "content-type": "application/json" });
          res.end(JSON.stringify({ error: err instanceof Error ? err.message : String(err) }) + "\n");
        });
    });
  }

  async listen(port: number): Promise<void> {
    await new Promise<void>((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(port, "127.0.0.1", () => {
        this.server.off("error", reject);
        resolve();
      });
    });
    this.port = (this.server.address() as AddressInfo).port;
  }

  close(): void {
    this.server.close();
    this.server.closeAllConnections();
  }

  serverJson(): JsonValue {
    return {
      port: this.ingest.port,
      statusPort: this.port,
      tls: this.ingest.tls,
      startedAtMs: this.store.startedAtMs,
      listening: this.ingest.listening,
      refusing: this.ingest.refusing,
      refuseUntilMs: this.ingest.refuseUntilMs,
      restarts: this.ingest.restarts,
    };
  }

  private async handle(req: http.IncomingMessage): Promise<[number, JsonValue]> {
    const url = new URL(req.url ?? "/", "http://status");
    const route = `${req.method} ${url.pathname}`;
    const q = url.searchParams;
    switch (route) {
      case "GET /status": {
        const only = q.get("only");
        if (only === null) return [200, this.store.statusJson(this.serverJson())];
        // The stream counters alone: cheap enough to ask for while a benchmark measures latency,
        // where rendering every car's frames would hold up the ingest calls.
        if (only === "streams") return [200, { server: this.serverJson(), streams: this.store.totals }];
        throw new BadRequest(`unknown part "${only}": the one part is "streams"`);
      }
      case "GET /latency": {
        const limit = nonNegativeNumber(q, "limit") ?? 1000;
        return [200, this.store.latencyJson(Math.floor(limit))];
      }
      case "POST /control/end-streams": {
        const name = q.get("code") ?? "unavailable";
        const code = codeFromName(name);
        if (code === undefined) throw new BadRequest(`unknown code "${name}"`);
        const message = q.get("message") ?? "stream ended by the server";
        const ended = this.ingest.endCalls(code, message);
        this.log(`control: ended ${ended} streams with ${codeName(code)}`);
        return [200, { ended, code: codeName(code) }];
      }
      case "POST /control/refuse": {
        const seconds = nonNegativeNumber(q, "seconds");
        const drop = flag(q, "drop");
        this.ingest.refuse(seconds, drop);
        this.log(`control: refusing connections ${seconds === null ? "until accepted" : `for ${seconds}s`}${drop ? ", dropped open ones" : ""}`);
        return [200, { refusing: true, refuseUntilMs: this.ingest.refuseUntilMs }];
      }
      case "POST /control/refuse-lap": {
        // Without driver and lap: refuse no lap from now on.
        const driverId = nonNegativeNumber(q, "driver");
        const lapNumber = nonNegativeNumber(q, "lap");
        if ((driverId === null) !== (lapNumber === null)) throw new BadRequest("driver and lap go together");
        const name = q.get("code") ?? "invalid_argument";
        const code = codeFromName(name);
        if (code === undefined) throw new BadRequest(`unknown code "${name}"`);
        this.store.refuseLap(driverId === null || lapNumber === null ? null : { driverId, lapNumber, code });
        this.log(driverId === null ? "control: refusing no lap" : `control: refusing lap ${lapNumber} of driver ${driverId} with ${codeName(code)}`);
        return [200, { refusing: driverId !== null, code: codeName(code) }];
      }
      case "POST /control/hold-reading": {
        const ms = nonNegativeNumber(q, "ms");
        if (ms === null) throw new BadRequest("ms is required");
        const untilMs = this.store.holdReading(ms);
        this.log(`control: ingest calls read nothing for ${ms} ms`);
        return [200, { holdReadingUntilMs: untilMs }];
      }
      case "POST /control/accept":
        await this.ingest.accept();
        this.log("control: accepting connections");
        return [200, { refusing: false }];
      case "POST /control/restart": {
        const reset = flag(q, "reset");
        await this.ingest.restart();
        if (reset) this.store.reset();
        this.log(`control: restarted on port ${this.ingest.port}${reset ? ", counters reset" : ""}`);
        return [200, { restarted: true, port: this.ingest.port, reset }];
      }
      case "GET /keys":
        return [200, { keys: (this.auth?.keys() ?? []) as unknown as JsonValue }];
      case "POST /control/revoke-key":
        return [200, await this.revokeKey(req, q)];
      case "POST /control/reset":
        this.store.reset();
        this.log("control: counters reset");
        return [200, { reset: true }];
      default:
        if (KNOWN_PATHS.has(url.pathname)) {
          return [405, { error: `${req.method} not allowed on ${url.pathname}` }];
        }
        return [404, { error: `no route ${url.pathname}` }];
    }
  }

  // By key id or device id (`?id=`), or by the key itself in a JSON body {"apikey": "..."} so
  // that it never shows in a URL.
  private async revokeKey(req: http.IncomingMessage, q: URLSearchParams): Promise<JsonValue> {
    if (!this.auth) throw new BadRequest("no key store");
    const id = q.get("id");
    let revoked: string[];
    if (id) {
      revoked = this.auth.revoke(id);
    } else {
      let body: unknown;
      try {
        body = JSON.parse(await readBody(req));
      } catch {
        throw new BadRequest('want ?id=KEY_OR_DEVICE_ID or a JSON body {"apikey": "..."}');
      }
      const apikey = (body as { apikey?: unknown } | null)?.apikey;
      if (typeof apikey !== "string" || apikey === "") throw new BadRequest('"apikey" is required');
      revoked = this.auth.revokeSecret(apikey);
    }
    // Streams open with a revoked key end now, as the service would on its next check.
    const gone = new Set(revoked);
    const ended = this.ingest.endCalls(Code.Unauthenticated, "api key revoked", (call) => gone.has(call.owner?.keyId ?? ""));
    this.log(`control: revoked ${revoked.length} key(s)${revoked.length ? ` (${revoked.join(", ")})` : ""}, ended ${ended} stream(s)`);
    return { revoked, ended };
  }
}
