// The development cloud: `node dist/server.js --help` lists the options.
import { readFileSync } from "node:fs";
import { parseArgs } from "node:util";
import type { ConnectRouter } from "@connectrpc/connect";
import { cloudRoutes } from "./src/api/routes.js";
import { Auth, type AuthRecord, systemClock } from "./src/auth.js";
import { CloudData } from "./src/data.js";
import { ingestRoutes } from "./src/ingest.js";
import { Journal } from "./src/journal.js";
import { IngestListener } from "./src/listener.js";
import { StatusServer } from "./src/status.js";
import { Store } from "./src/store.js";
import { handleReleaseRequest } from "./src/releases.js";
import { serveWeb } from "./src/web.js";

const USAGE = `usage: node dist/server.js [--port P] [--status-port Q] [--host H]
                          [--tls-cert FILE --tls-key FILE] [--api-key KEY]...
                          [--api-port P] [--web-port P] [--data DIR]
                          [--token-ttl SECONDS] [--allow-origin ORIGIN]...

  --port P          the port of everything: ingest streams, cloud API, sign-in
                    (default 8080; 0 picks a free port)
  --status-port Q   loopback status/control port (default 8081; 0 picks a free port)
  --host H          listen address (default localhost: 127.0.0.1 and ::1)
  --tls-cert FILE   PEM certificate chain; with --tls-key serves TLS (h2 and http/1.1)
  --tls-key FILE    PEM private key
  --api-key KEY     accepted static API key, repeatable; STINTRA_DEV_API_KEYS adds a
                    comma-separated list; with neither, "stintra-dev-key"
  --api-port P      also serve everything on P (default 8070 when --port is not
                    given, the development profile's API address; otherwise off)
  --web-port P      also serve everything on P (default 8090 when --port is not
                    given, the development profile's web address; otherwise off)
  --data DIR        keep the cloud's data in DIR (append-only journal); memory only
                    when absent
  --token-ttl S     lifetime of issued access tokens in seconds (default 3600)
  --allow-origin O  browser origin allowed by CORS besides loopback ones, repeatable
                    ("*" allows any)
`;

const DEFAULT_API_KEY = "stintra-dev-key";

function pad(n: number): string {
  return String(n).padStart(2, "0");
}

function log(msg: string): void {
  const d = new Date();
  const stamp = `${d.getFullYear()}/${pad(d.getMonth() + 1)}/${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  process.stderr.write(`${stamp} ${msg}\n`);
}

function fail(msg: string): never {
  process.stderr.write(`dev-cloud: ${msg}\n${USAGE}`);
  process.exit(2);
}

function port(raw: string | undefined, fallback: number, name: string): number {
  if (raw === undefined) return fallback;
  const n = Number(raw);
  if (!/^\d+$/.test(raw) || n > 65535) fail(`${name} must be a port number (0-65535)`);
  return n;
}

// The data folder (when given) replayed into the identities and the cloud's data.
function openData(dir: string | undefined, tokenTtl: number, keys: ReadonlySet<string>): { journal?: Journal; auth: Auth; data: CloudData } {
  let journal: Journal | undefined;
  if (dir) {
    try {
      journal = Journal.open(dir, log);
    } catch (err) {
      fail(`open --data ${dir}: ${err instanceof Error ? err.message : String(err)}`);
    }
  }
  const auth = new Auth({ clock: systemClock, accessTtlSec: tokenTtl, staticKeys: keys, persist: (r) => journal?.append(r) });
  const data = new CloudData({ clock: systemClock, persist: (r) => journal?.append(r) });
  journal?.replay((record) => {
    if (record.t === "token" || record.t === "key" || record.t === "key-revoked") auth.restore(record as AuthRecord);
    else data.restore(record);
  });
  data.finishRestore();
  journal?.compactFrom(() => {
    const identities = auth.snapshot();
    const stored = data.snapshot();
    return (function* () {
      yield* identities;
      yield* stored;
    })();
  });
  return { journal, auth, data };
}

function parseFlags() {
  try {
    return parseArgs({
      options: {
        port: { type: "string" },
        "status-port": { type: "string" },
        host: { type: "string" },
        "tls-cert": { type: "string" },
        "tls-key": { type: "string" },
        "api-key": { type: "string", multiple: true },
        "api-port": { type: "string" },
        "web-port": { type: "string" },
        data: { type: "string" },
        "token-ttl": { type: "string" },
        "allow-origin": { type: "string", multiple: true },
        help: { type: "boolean", short: "h" },
      },
      strict: true,
      allowPositionals: false,
    }).values;
  } catch (err) {
    fail(err instanceof Error ? err.message : String(err));
  }
}

async function main(): Promise<void> {
  const values = parseFlags();
  if (values.help) {
    process.stdout.write(USAGE);
    return;
  }
  if (!!values["tls-cert"] !== !!values["tls-key"]) fail("--tls-cert and --tls-key go together");

  const keys = new Set<string>([
    ...(values["api-key"] ?? []),
    ...(process.env.STINTRA_DEV_API_KEYS ?? "").split(","),
  ].map((k) => k.trim()).filter((k) => k !== ""));
  if (keys.size === 0) keys.add(DEFAULT_API_KEY);

  let tls: { cert: Buffer; key: Buffer } | undefined;
  if (values["tls-cert"] && values["tls-key"]) {
    try {
      tls = { cert: readFileSync(values["tls-cert"]), key: readFileSync(values["tls-key"]) };
    } catch (err) {
      fail(`read TLS files: ${err instanceof Error ? err.message : String(err)}`);
    }
  }

  const tokenTtl = values["token-ttl"] === undefined ? 3600 : Number(values["token-ttl"]);
  if (!/^\d+$/.test(values["token-ttl"] ?? "3600") || tokenTtl < 1) fail("--token-ttl must be whole seconds above 0");
  const profilePorts = values.port === undefined;
  const extraPorts = [port(values["api-port"], profilePorts ? 8070 : -1, "--api-port"), port(values["web-port"], profilePorts ? 8090 : -1, "--web-port")];

  const { journal, auth, data } = openData(values.data, tokenTtl, keys);
  const store = new Store();
  const routes = (router: ConnectRouter) => {
    ingestRoutes(store, (k) => auth.apiKeyOwner(k), data, log)(router);
    cloudRoutes(auth, data, systemClock, log)(router);
  };
  const ingest = new IngestListener({
    host: values.host ?? "localhost",
    port: port(values.port, 8080, "--port"),
    extraPorts: extraPorts.filter((p) => p >= 0),
    tls,
    routes,
    store,
    log,
    web: async (req, res) => handleReleaseRequest(req, res) || serveWeb(auth, req, res, log),
    allowOrigins: values["allow-origin"] ?? [],
  });
  const status = new StatusServer(store, ingest, log, auth);
  await ingest.listen();
  await status.listen(port(values["status-port"], 8081, "--status-port"));

  let stopping = false;
  const stop = (signal: string) => {
    if (stopping) return;
    stopping = true;
    log(`${signal}: shutting down`);
    ingest.close();
    status.close();
    data.close();
    journal?.close();
    process.exit(0);
  };
  process.on("SIGINT", () => stop("SIGINT"));
  process.on("SIGTERM", () => stop("SIGTERM"));

  const also = ingest.extraPorts.length > 0 ? ` (also ${ingest.extraPorts.join(", ")})` : "";
  log(`listening on ${values.host ?? "localhost"}:${ingest.port}${also} (${tls ? "TLS" : "h2c + HTTP/1.1"}), status on 127.0.0.1:${status.port}, ${keys.size} static api key(s), data ${values.data ?? "in memory"}`);
  process.stdout.write(JSON.stringify({ event: "listening", port: ingest.port, statusPort: status.port, tls: !!tls, extraPorts: ingest.extraPorts }) + "\n");
}

main().catch((err: unknown) => {
  process.stderr.write(`dev-cloud: ${err instanceof Error ? err.message : String(err)}\n`);
  process.exit(1);
});
