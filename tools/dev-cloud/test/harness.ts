// Runs the built server as a child process on free loopback ports, signs in through the web
// endpoints, and streams a small race into it the way the bridge does.
import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { once } from "node:events";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { create } from "@bufbuild/protobuf";
import { timestampFromMs } from "@bufbuild/protobuf/wkt";
import { createClient } from "@connectrpc/connect";
import { compressionGzip, createConnectTransport } from "@connectrpc/connect-node";
import { CountLap, LapFrameBatchSchema, SessionService, SessionUpdateBatchSchema } from "../gen/stintra/ingest/v1/session_pb.js";
import { TelemetrySampleBatchSchema, TelemetryService } from "../gen/stintra/ingest/v1/telemetry_pb.js";

const SERVER_JS = fileURLToPath(new URL("../server.js", import.meta.url));

export interface Running {
  proc: ChildProcess;
  port: number;
  statusPort: number;
  tls: boolean;
  base: string;
}

export async function startServer(args: string[]): Promise<Running> {
  const proc = spawn(process.execPath, [SERVER_JS, "--port", "0", "--status-port", "0", "--host", "127.0.0.1", ...args], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const lines = createInterface({ input: proc.stdout! });
  const [line] = (await Promise.race([once(lines, "line"), once(proc, "exit").then(() => assert.fail("server exited before listening"))])) as [string];
  const { port, statusPort, tls } = JSON.parse(line) as { port: number; statusPort: number; tls: boolean };
  return { proc, port, statusPort, tls, base: `http://127.0.0.1:${port}` };
}

export async function stopServer(r: Running): Promise<void> {
  if (r.proc.exitCode !== null) return;
  r.proc.kill("SIGTERM");
  const [code] = await once(r.proc, "exit");
  assert.equal(code, 0);
}

export interface Tokens {
  at: string;
  rt: string;
  ate: number;
}

// The browser's part (the sign-in page's redirect) and the application's (the exchange).
export async function signIn(base: string, user?: string): Promise<Tokens & { user: { id: string } }> {
  const page = await fetch(`${base}/auth/login/discord?desktop=1${user ? `&user=${user}` : ""}`, { redirect: "manual" });
  assert.equal(page.status, 302);
  const link = new URL(page.headers.get("location")!);
  assert.equal(`${link.protocol}//${link.host}${link.pathname}`, "stintra://auth/callback");
  const res = await fetch(`${base}/auth/desktop-exchange`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ code: link.searchParams.get("code") }),
  });
  assert.equal(res.status, 200);
  return (await res.json()) as Tokens & { user: { id: string } };
}

export function ingestHeaders(serverName: string, key: string): Record<string, string> {
  return {
    authorization: `Apikey ${key}`,
    "user-agent": "dev-cloud-test",
    "accept-encoding": "identity",
    "x-server-name": serverName,
    "x-protocol-version": "1",
    "x-client-caps": "deltas",
    "x-source-id": "src-test",
  };
}

export async function* items<T>(...values: T[]): AsyncGenerator<T> {
  yield* values;
}

export const RACE_SERVER = "Cloud Test Server";
// Whole seconds, so that one-second buckets of its telemetry line up.
export const RACE_START_MS = Math.floor(Date.now() / 1000) * 1000 - 600_000;

export function ingestClients(base: string) {
  const transport = createConnectTransport({ baseUrl: base, httpVersion: "2", useBinaryFormat: true, sendCompression: compressionGzip, acceptCompression: [compressionGzip], compressMinBytes: 0 });
  return { sessions: createClient(SessionService, transport), telemetry: createClient(TelemetryService, transport) };
}

// Three cars on Sebring: a snapshot, three laps each (car 3's second lap cut), and a lap of
// telemetry for car 1 around a square.
export async function streamRace(base: string, key: string): Promise<void> {
  const { sessions, telemetry } = ingestClients(base);
  const h = ingestHeaders(RACE_SERVER, key);
  const drivers = [1, 2, 3].map((id) => ({ id, name: `Driver ${id}`, vehicleName: "GT3 Car", vehicleClass: "GT3", place: id, startPosition: 4 - id, totalLaps: 3 }));
  await sessions.streamSessionUpdates(
    items(create(SessionUpdateBatchSchema, { updates: [{ serverName: RACE_SERVER, payload: { case: "snapshot", value: { time: timestampFromMs(RACE_START_MS), serverName: RACE_SERVER, trackName: "Sebring", gameType: "rf2", type: 4, numPlayers: 3, sessionTime: 300, drivers, sourceId: "src-test" } } }] })),
    { headers: h },
  );
  const samples = Array.from({ length: 40 }, (_, i) => {
    const side = Math.floor(i / 10);
    const t = (i % 10) / 10;
    const [x, z] = [[t, 0], [1, t], [1 - t, 1], [0, 1 - t]][side];
    return { driverId: 1n, payload: { case: "motion" as const, value: { time: timestampFromMs(RACE_START_MS + 100_000 + i * 200), lapNumber: 2, position: { x: x * 500, y: 0, z: z * 500 }, localVelocity: { x: 0, y: 0, z: 50 }, throttle: 1 } } };
  });
  await telemetry.streamTelemetry(items(create(TelemetrySampleBatchSchema, { samples })), { headers: h });
  const frames = [1, 2, 3].flatMap((driver) =>
    [1, 2, 3].map((lap) => ({
      driverId: BigInt(driver),
      driverName: `Driver ${driver}`,
      vehicleName: "GT3 Car",
      trackName: "Sebring",
      lapNumber: lap,
      lapTimeMs: 100_000 + driver * 500 + lap * 100,
      sector1Ms: 30_000,
      sector2Ms: 35_000,
      sector3Ms: 35_000 + driver * 500 + lap * 100,
      placeAtClose: driver,
      countLap: driver === 3 && lap === 2 ? CountLap.COUNT_LAP_BUT_NOT_TIME : CountLap.COUNT_LAP_AND_TIME,
      closedAt: timestampFromMs(RACE_START_MS + lap * 100_000 + driver * 600),
    })),
  );
  await sessions.streamLapFrames(items(create(LapFrameBatchSchema, { frames })), { headers: h });
}
