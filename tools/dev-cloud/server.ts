// Development ingest service: `node dist/server.js --help` lists the options.
import { readFileSync } from "node:fs";
import { parseArgs } from "node:util";
import { ingestRoutes } from "./src/ingest.js";
import { IngestListener } from "./src/listener.js";
import { StatusServer } from "./src/status.js";
import { Store } from "./src/store.js";

const USAGE = `usage: node dist/server.js [--port P] [--status-port Q] [--host H]
                          [--tls-cert FILE --tls-key FILE] [--api-key KEY]...

  --port P          ingest port (default 8080; 0 picks a free port)
  --status-port Q   loopback status/control port (default 8081; 0 picks a free port)
  --host H          ingest listen address (default localhost: 127.0.0.1 and ::1)
  --tls-cert FILE   PEM certificate chain; with --tls-key serves HTTP/2 over TLS
  --tls-key FILE    PEM private key
  --api-key KEY     accepted API key, repeatable; STINTRA_DEV_API_KEYS adds a
                    comma-separated list; with neither, "stintra-dev-key"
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

async function main(): Promise<void> {
  let values;
  try {
    ({ values } = parseArgs({
      options: {
        port: { type: "string" },
        "status-port": { type: "string" },
        host: { type: "string" },
        "tls-cert": { type: "string" },
        "tls-key": { type: "string" },
        "api-key": { type: "string", multiple: true },
        help: { type: "boolean", short: "h" },
      },
      strict: true,
      allowPositionals: false,
    }));
  } catch (err) {
    fail(err instanceof Error ? err.message : String(err));
  }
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

  const store = new Store();
  const ingest = new IngestListener({
    host: values.host ?? "localhost",
    port: port(values.port, 8080, "--port"),
    tls,
    routes: ingestRoutes(store, keys, log),
    store,
    log,
  });
  const status = new StatusServer(store, ingest, log);
  await ingest.listen();
  await status.listen(port(values["status-port"], 8081, "--status-port"));

  let stopping = false;
  const stop = (signal: string) => {
    if (stopping) return;
    stopping = true;
    log(`${signal}: shutting down`);
    ingest.close();
    status.close();
    process.exit(0);
  };
  process.on("SIGINT", () => stop("SIGINT"));
  process.on("SIGTERM", () => stop("SIGTERM"));

  log(`listening on ${values.host ?? "localhost"}:${ingest.port} (${tls ? "TLS" : "h2c"}), status on 127.0.0.1:${status.port}, ${keys.size} api key(s)`);
  process.stdout.write(JSON.stringify({ event: "listening", port: ingest.port, statusPort: status.port, tls: !!tls }) + "\n");
}

main().catch((err: unknown) => {
  process.stderr.write(`dev-cloud: ${err instanceof Error ? err.message : String(err)}\n`);
  process.exit(1);
});
