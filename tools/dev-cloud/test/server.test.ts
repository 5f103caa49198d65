// Runs the built server as a child process on free ports and talks to it the
// way the bridge does: Connect client streams over h2c with gzip.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { create, toBinary, type MessageInitShape } from "@bufbuild/protobuf";
import { timestampFromMs } from "@bufbuild/protobuf/wkt";
import { Code, ConnectError } from "@connectrpc/connect";
import { LapFrameBatchSchema, SessionUpdateBatchSchema, type SessionUpdateBatch } from "../gen/stintra/ingest/v1/session_pb.js";
import { TelemetrySampleBatchSchema, TelemetrySchema } from "../gen/stintra/ingest/v1/telemetry_pb.js";
import { ingestClients, ingestHeaders, items as stream, startServer, stopServer, type Running } from "./harness.js";

const KEY = "test-key-123";

let ports: Running;
let sessions: ReturnType<typeof ingestClients>["sessions"];
let telemetry: ReturnType<typeof ingestClients>["telemetry"];

// Status documents are checked field by field.
type Json = any;

async function status(): Promise<Json> {
  const res = await fetch(`http://127.0.0.1:${ports.statusPort}/status`);
  assert.equal(res.status, 200);
  return res.json();
}

async function control(path: string): Promise<Json> {
  const res = await fetch(`http://127.0.0.1:${ports.statusPort}${path}`, { method: "POST" });
  assert.equal(res.status, 200, `${path}: ${res.status}`);
  return res.json();
}

async function waitFor(what: string, cond: (s: Json) => boolean): Promise<Json> {
  const deadline = Date.now() + 5000;
  for (;;) {
    const s = await status();
    if (cond(s)) return s;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

const headers = (serverName: string, key = KEY) => ingestHeaders(serverName, key);

type SessionInit = MessageInitShape<typeof SessionUpdateBatchSchema>;
const batch = (init: SessionInit): SessionUpdateBatch => create(SessionUpdateBatchSchema, init);
const time = timestampFromMs(1_700_000_000_000);

const snapshot = (name: string): SessionInit => ({
  updates: [
    {
      serverName: name,
      payload: {
        case: "snapshot",
        value: {
          time,
          serverName: name,
          numPlayers: 2,
          trackName: "Sebring",
          drivers: [
            { id: 1, name: "Ann", totalLaps: 3, place: 1 },
            { id: 2, name: "Bob", totalLaps: 2, place: 2 },
          ],
        },
      },
    },
  ],
});

const delta = (name: string, value: Json): SessionInit => ({
  updates: [{ serverName: name, payload: { case: "delta", value: { time, ...value } } }],
});

before(async () => {
  ports = await startServer(["--api-key", KEY]);
  ({ sessions, telemetry } = ingestClients(ports.base));
});

after(async () => {
  await stopServer(ports);
});

beforeEach(async () => {
  await control("/control/reset");
});

describe("dev-cloud", () => {
  it("prints the listening line with both ports", () => {
    assert.equal(typeof ports.port, "number");
    assert.notEqual(ports.port, 0);
    assert.notEqual(ports.statusPort, 0);
    assert.equal(ports.tls, false);
  });

  it("answers a stream with a bad key with unauthenticated, reading no message", async () => {
    await assert.rejects(
      sessions.streamSessionUpdates(stream(batch(snapshot("srv"))), { headers: headers("srv", "wrong-key") }),
      (err: unknown) => ConnectError.from(err).code === Code.Unauthenticated,
    );
    const s = await waitFor("the call to end", (s) => s.calls.some((c: Json) => !c.open));
    assert.equal(s.authFailures, 1);
    assert.equal(s.calls[0].result, "unauthenticated");
    assert.equal(s.calls[0].messages, 0);
    assert.deepEqual(s.sessions, {});
  });

  it("ends an auth probe (one empty batch, no server name) cleanly without violations", async () => {
    const h = headers("");
    delete h["x-server-name"];
    delete h["x-protocol-version"];
    await sessions.streamSessionUpdates(stream(batch({})), { headers: h });
    const s = await status();
    assert.equal(s.authProbes, 1);
    assert.deepEqual(s.violations, []);
  });

  it("rebuilds a session from a snapshot and a delta", async () => {
    await sessions.streamSessionUpdates(
      stream(batch(snapshot("srv")), batch(delta("srv", { numPlayers: 3, drivers: [{ id: 2, totalLaps: 3, place: 1 }] }))),
      { headers: headers("srv") },
    );
    const s = await status();
    assert.deepEqual(s.violations, []);
    const entry = s.sessions.srv;
    assert.equal(entry.snapshots, 1);
    assert.equal(entry.deltas, 1);
    assert.equal(entry.session.numPlayers, 3);
    assert.equal(entry.session.trackName, "Sebring");
    const bob = entry.session.drivers.find((d: Json) => d.id === 2);
    assert.deepEqual([bob.name, bob.totalLaps, bob.place], ["Bob", 3, 1]);
    assert.equal(s.streams.sessionUpdates.messages, 2);
  });

  it("records protocol violations with a reason", async () => {
    const cases: Array<[string, SessionInit[], RegExp]> = [
      ["delta before snapshot", [delta("a", { numPlayers: 5 })], /delta for "a" before any snapshot/],
      ["empty session delta", [snapshot("b"), delta("b", {})], /empty session delta/],
      ["empty driver delta", [snapshot("c"), delta("c", { drivers: [{ id: 1 }] })], /empty driver delta/],
      ["empty batch after data", [snapshot("d"), {}], /empty session update batch/],
    ];
    for (const [name, batches, reason] of cases) {
      await control("/control/reset");
      await sessions.streamSessionUpdates(stream(...batches.map(batch)), { headers: headers(name) });
      const s = await status();
      assert.equal(s.violations.length, 1, `${name}: ${JSON.stringify(s.violations)}`);
      assert.match(s.violations[0].reason, reason, name);
    }
    await control("/control/reset");
    await sessions.streamLapFrames(stream(create(LapFrameBatchSchema, {})), { headers: headers("e") });
    assert.deepEqual((await status()).violations.map((v: Json) => v.reason), ["empty lap frame batch"]);
  });

  it("drops a repeated lap of the same server, driver and lap number and counts it", async () => {
    const laps = create(LapFrameBatchSchema, {
      frames: [
        { driverId: 7n, driverName: "Ann", lapNumber: 3, lapTimeMs: 90_000 },
        { driverId: 7n, driverName: "Ann", lapNumber: 4, lapTimeMs: 89_000 },
      ],
    });
    // Sent again on a second stream, as after a reconnection.
    await sessions.streamLapFrames(stream(laps), { headers: headers("srv") });
    await sessions.streamLapFrames(stream(laps), { headers: headers("srv") });
    const s = await status();
    assert.deepEqual(
      s.laps.map((l: Json) => [l.serverName, l.driverId, l.lapNumber]),
      [
        ["srv", 7, 3],
        ["srv", 7, 4],
      ],
    );
    assert.equal(s.duplicateLaps, 2);
  });

  it("serves counters, per-car frames, redacted headers and latency in the status JSON", async () => {
    const now = Date.now();
    const wheels = [0, 1, 2, 3].map((i) => ({ wheelIndex: i, brakeTemp: 300 }));
    const detailSnapshot = {
      time: timestampFromMs(now),
      localAcceleration: {},
      engineMaxRpm: 9000,
      maxGears: 6,
      fuel: 50,
      fuelCapacity: 100,
      frontTireCompound: "soft",
      rearTireCompound: "soft",
      frontTireCompoundIndex: 0,
      rearTireCompoundIndex: 0,
      wheels,
    };
    await telemetry.streamTelemetry(
      stream(
        create(TelemetrySampleBatchSchema, {
          samples: [
            { driverId: 5n, payload: { case: "motion", value: { time: timestampFromMs(now - 5), engineRpm: 7000, elapsedTime: 12.5 } } },
            { driverId: 5n, payload: { case: "detail", value: detailSnapshot } },
            { driverId: 5n, payload: { case: "detail", value: { time: timestampFromMs(now), fuel: 49.5, wheels: [{ wheelIndex: 2, brakeTemp: 320 }] } } },
          ],
        }),
        create(TelemetrySampleBatchSchema, {}),
      ),
      { headers: headers("srv") },
    );
    const res = await fetch(`http://127.0.0.1:${ports.statusPort}/status`);
    const text = await res.text();
    assert.ok(!text.includes(KEY), "the API key must never appear");
    const s = JSON.parse(text);
    for (const key of ["server", "streams", "connections", "calls", "sessions", "telemetry", "laps", "violations", "latency"]) {
      assert.ok(key in s, `missing ${key}`);
    }
    assert.deepEqual(s.violations, []);
    assert.equal(s.server.port, ports.port);
    assert.equal(s.streams.telemetry.messages, 2);
    assert.ok(s.streams.telemetry.bytes > 0);
    const call = s.calls.find((c: Json) => c.kind === "telemetry");
    assert.equal(call.headers.authorization, "Apikey REDACTED");
    assert.equal(call.headers["x-server-name"], "srv");
    assert.equal(call.uncompressedEnvelopes, 0);
    const car = s.telemetry.srv["5"];
    assert.deepEqual([car.motionFrames, car.detailFrames, car.detailSnapshots, car.detailDeltas], [1, 2, 1, 1]);
    assert.equal(car.detail.fuel, 49.5);
    assert.deepEqual(car.detail.wheels.map((w: Json) => w.brakeTemp), [300, 300, 320, 300]);
    assert.equal(s.latency.count, 1);
    assert.ok(s.latency.p50Ms >= 5 && s.latency.maxMs === s.latency.p99Ms, JSON.stringify(s.latency));
    const streamsOnly: Json = await (await fetch(`http://127.0.0.1:${ports.statusPort}/status?only=streams`)).json();
    assert.deepEqual(Object.keys(streamsOnly).sort(), ["server", "streams"]);
    assert.deepEqual(streamsOnly.streams, s.streams);
    assert.equal((await fetch(`http://127.0.0.1:${ports.statusPort}/status?only=cars`)).status, 400);
    const latency: Json = await (await fetch(`http://127.0.0.1:${ports.statusPort}/latency`)).json();
    assert.equal(latency.frames.length, 1);
    assert.equal(latency.frames[0].sampleTimeMs, now - 5);
    assert.equal(latency.frames[0].elapsedTime, 12.5);
    // One whole Telemetry message carrying the latest motion frame and the merged detail state.
    const whole = create(TelemetrySchema, {
      time: timestampFromMs(now - 5),
      driverId: 5n,
      engineRpm: 7000,
      elapsedTime: 12.5,
      localAcceleration: {},
      engineMaxRpm: 9000,
      maxGears: 6,
      fuel: 49.5,
      fuelCapacity: 100,
      frontTireCompound: "soft",
      rearTireCompound: "soft",
      wheels: [300, 300, 320, 300].map((brakeTemp) => ({ brakeTemp })),
    });
    assert.equal(car.fullTelemetryBytes, toBinary(TelemetrySchema, whole).length);
  });

  it("ends an open stream with the code chosen on the control port", async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    async function* open() {
      yield batch(snapshot("live"));
      await held;
    }
    const call = sessions.streamSessionUpdates(open(), { headers: headers("live") });
    await waitFor("the open stream", (s) => s.calls.some((c: Json) => c.open && c.messages === 1));
    assert.deepEqual(await control("/control/end-streams?code=resource_exhausted"), { ended: 1, code: "resource_exhausted" });
    await assert.rejects(call, (err: unknown) => ConnectError.from(err).code === Code.ResourceExhausted);
    release();
    const s = await status();
    assert.equal(s.calls.find((c: Json) => c.serverName === "live").result, "resource_exhausted");
  });
});
