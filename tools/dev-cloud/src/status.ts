// Loopback HTTP/1.1 port: the status JSON and the fault-injection controls.
import * as http from "node:http";
import type { AddressInfo } from "node:net";
import type { JsonValue } from "@bufbuild/protobuf";
import { codeFromName, codeName } from "./ingest.js";
import type { IngestListener } from "./listener.js";
import type { Store } from "./store.js";

class BadRequest extends Error {}

const KNOWN_PATHS = new Set([
  "/status",
  "/latency",
  "/control/end-streams",
  "/control/refuse",
  "/control/accept",
  "/control/restart",
  "/control/reset",
]);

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
      case "GET /status":
        return [200, this.store.statusJson(this.serverJson())];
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
}
