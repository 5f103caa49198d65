// The cloud API end to end: sign-in, a race streamed in through the ingest service, every
// method through connect-node's client in both codecs over HTTP/2 and HTTP/1.1, the errors bad
// input earns, device keys, CORS, and the data surviving a restart.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { create, type DescMethod, type DescService } from "@bufbuild/protobuf";
import { Code, ConnectError, createClient, type Transport } from "@connectrpc/connect";
import { createConnectTransport } from "@connectrpc/connect-node";
import { AnalyticsService } from "../gen/stintra/analytics/v1/analytics_pb.js";
import { GlobalService } from "../gen/stintra/global/v1/global_pb.js";
import { SessionUpdateBatchSchema } from "../gen/stintra/ingest/v1/session_pb.js";
import { LapService } from "../gen/stintra/laps/v1/laps_pb.js";
import { TeamMetadataService, TimingService } from "../gen/stintra/timing/v1/timing_pb.js";
import { UserService } from "../gen/stintra/user/v1/user_pb.js";
import { ingestClients, ingestHeaders, RACE_SERVER, signIn, startServer, stopServer, streamRace, type Running } from "./harness.js";

const KEY = "cloud-test-key";
const SERVICES: DescService[] = [TimingService, TeamMetadataService, LapService, AnalyticsService, GlobalService, UserService];

// Results and first stream messages are checked field by field.
type Json = any;

let server: Running;
let dataDir: string;
let at: string;
let sessionId: string;
let lapKey: string;
let trackKey: string;

function transport(useBinaryFormat: boolean, httpVersion: "2" | "1.1", token = at): Transport {
  return createConnectTransport({
    baseUrl: server.base,
    httpVersion,
    useBinaryFormat,
    interceptors: [(next) => (req) => (req.header.set("authorization", `Bearer ${token}`), req.header.set("x-live-session-id", "ls-test"), next(req))],
  });
}

const own = { kind: { case: "user" as const, value: {} } };
const club = { kind: { case: "orgId" as const, value: "org-dev-club" } };
const global = { kind: { case: "global" as const, value: {} } };
const closed = { kind: { case: "orgId" as const, value: "org-closed-paddock" } };

// Per method: the request, and what its answer (or first stream message) must show.
function cases(): Record<string, [Json, (res: Json) => void]> {
  return {
    "TimingService.StreamLiveSessions": [{ scope: own }, (m) => assert.equal(m.payload.case, "snapshot")],
    "TimingService.StreamLiveTable": [{ scope: own, server: RACE_SERVER }, (m) => assert.equal(m.payload.value.drivers.length, 3)],
    "TimingService.StreamLivePositions": [{ scope: own, serverName: RACE_SERVER }, (m) => assert.equal(m.payload.value.positions.length, 1)],
    "TimingService.StreamLiveTelemetry": [{ scope: own, serverName: RACE_SERVER, driverIds: [1n] }, (m) => assert.equal(m.payload.value.samples[0].driverId, 1n)],
    "TimingService.StreamDriverLaps": [{ scope: own, sessionId, driverId: 2n }, (m) => assert.equal(m.payload.value.laps.length, 3)],
    "TimingService.GetTrackMap": [{ scope: own, trackKey }, (m) => assert.equal(m.xs.length, 40)],
    "TimingService.ListSessions": [{ scope: club, limit: 10 }, (m) => assert.equal(m.total, 1)],
    "TimingService.GetSession": [{ scope: own, sessionId }, (m) => assert.equal(m.summary.fastestLapMs, 100_600)],
    "TimingService.GetSessionDrivers": [{ scope: own, sessionId }, (m) => assert.deepEqual(m.drivers.map((d: Json) => d.driverId), [1n, 2n, 3n])],
    "TimingService.GetSessionTelemetryChunk": [{ scope: own, sessionId, bucketMs: 1000 }, (m) => assert.equal(m.samples.length, 8)],
    "TimingService.GetDriverLaps": [{ scope: own, sessionId, driverId: 3n }, (m) => assert.deepEqual(m.laps.map((l: Json) => l.invalid), [false, true, false])],
    "TimingService.GetSessionReplayChunk": [
      { scope: own, sessionId, chunkStartSec: 60 },
      (m) => {
        assert.equal(m.events.length, 3);
        // Each event names its driver and his best so far, whether or not the base table does.
        for (const e of m.events) {
          assert.notEqual(e.upsert?.driverName, "");
          assert.ok((e.upsert?.bestLap ?? 0) > 0);
        }
      },
    ],
    "TeamMetadataService.ListTeamMetadata": [{ scope: club }, (m) => assert.equal(m.overrides.length, 1)],
    "LapService.ListTracksWithLaps": [{ scope: own }, (m) => assert.equal(m.tracks[0].lapCount, 9)],
    "LapService.SearchLaps": [{ scope: own, query: "driver 2" }, (m) => assert.equal(m.laps.length, 3)],
    "LapService.ListTrackLeaderboard": [{ scope: global, trackKey }, (m) => assert.deepEqual(m.entries.map((e: Json) => e.gapToLeaderMs), [0, 500, 1000])],
    "LapService.ListTrackLapLibrary": [{ scope: own, trackKey, includeInvalid: true }, (m) => assert.equal(m.sessions[0].lapCount, 9)],
    "LapService.ListTrackVehicleFacets": [{ scope: own, trackKey }, (m) => assert.equal(m.classes[0].classKey, "gt3")],
    "LapService.GetLapSummary": [{ scope: own, lapKey }, (m) => assert.equal(m.lapKey, lapKey)],
    "LapService.GetLapTelemetry": [{ scope: own, lapKey }, (m) => assert.equal(m.samples.length, 40)],
    "LapService.SaveComparison": [{ scope: own, trackKey, name: "1 vs 2", lapAKey: lapKey, lapBKey: lapKey }, (m) => assert.match(m.id, /^cmp-/)],
    "LapService.ListSavedComparisons": [{ scope: own }, (m) => assert.ok(m.entries.length >= 1)],
    "LapService.DeleteSavedComparison": [{ id: "cmp-none" }, () => assert.fail("deleting an unknown comparison must fail")],
    "AnalyticsService.GetSessionOverview": [{ scope: own, sessionId }, (m) => assert.deepEqual([m.totalLapCount, m.validLapCount], [9, 8])],
    "AnalyticsService.GetLapMatrix": [{ scope: own, sessionId }, (m) => assert.equal(m.sessionBestMs, 100_600)],
    "AnalyticsService.GetConsistency": [{ scope: own, sessionId }, (m) => assert.equal(m.drivers.length, 3)],
    "AnalyticsService.GetPositionHistory": [{ scope: own, sessionId }, (m) => assert.equal(m.available, true)],
    "AnalyticsService.GetBattles": [{ scope: own, sessionId }, (m) => assert.equal(m.battles.length, 2)],
    "AnalyticsService.GetPitStops": [{ scope: own, sessionId }, (m) => assert.deepEqual(m.stops, [])],
    "GlobalService.GetDiscoverFeed": [{}, (m) => assert.equal(m.recentSessions[0].sessionId, sessionId)],
    "GlobalService.ListPublicDrivers": [{}, (m) => assert.equal(m.rows.length, 2)],
    "GlobalService.ListPublicOrgs": [{}, (m) => assert.deepEqual(m.rows.map((r: Json) => r.slug), ["dev-club"])],
    "GlobalService.ListSimsWithActivity": [{}, (m) => assert.deepEqual(m.rows.map((r: Json) => [r.sim, r.lapCount30d]), [["rf2", 9]])],
    "UserService.GetUser": [{}, (m) => assert.equal(m.id, "user-dev")],
    "UserService.ListOrganizations": [{}, (m) => assert.deepEqual(m.organizations.map((o: Json) => o.slug), ["dev-club", "night-league"])],
    "UserService.ListPublicOrganizations": [{}, (m) => assert.equal(m.organizations.length, 1)],
    "UserService.GetOrganizationBySlug": [{ slug: "night-league" }, (m) => assert.equal(m.id, "org-night-league")],
    "UserService.MintDesktopApiKey": [{ deviceId: "desktop-test", deviceName: "Test rig" }, (m) => assert.match(m.apikey, /^sk_dev_/)],
  };
}

// One call of any kind; a server stream yields its first message, then is cancelled.
async function invoke(t: Transport, service: DescService, method: DescMethod, request: Json): Promise<Json> {
  const client = createClient(service, t) as Record<string, (req: Json, opts?: Json) => Json>;
  if (method.methodKind === "unary") return client[method.localName](request);
  const abort = new AbortController();
  try {
    for await (const message of client[method.localName](request, { signal: abort.signal })) return message;
  } finally {
    abort.abort();
  }
  assert.fail(`${method.name}: the stream ended without a message`);
}

// Waits (on the status port) until a call for the server name is open and authorised.
async function openCall(serverName: string): Promise<void> {
  const deadline = Date.now() + 5000;
  for (;;) {
    const status = (await (await fetch(`http://127.0.0.1:${server.statusPort}/status`)).json()) as Json;
    if (status.calls.some((c: Json) => c.serverName === serverName && c.open && c.authorized)) return;
    if (Date.now() > deadline) assert.fail(`no open call for "${serverName}"`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

async function callError(fn: () => Promise<unknown>): Promise<ConnectError> {
  try {
    await fn();
  } catch (err) {
    return ConnectError.from(err);
  }
  assert.fail("the call succeeded");
}

before(async () => {
  dataDir = mkdtempSync(join(tmpdir(), "dev-cloud-test-"));
  server = await startServer(["--api-key", KEY, "--data", dataDir]);
  at = (await signIn(server.base)).at;
  await streamRace(server.base, KEY);
  const timing = createClient(TimingService, transport(true, "2"));
  const list = await timing.listSessions({ scope: own });
  sessionId = list.sessions[0].id;
  const laps = await timing.getDriverLaps({ scope: own, sessionId, driverId: 1n });
  lapKey = laps.laps[1].lapKey;
  trackKey = (await createClient(LapService, transport(true, "2")).listTracksWithLaps({ scope: own })).tracks[0].trackKey;
});

after(async () => {
  await stopServer(server);
  rmSync(dataDir, { recursive: true, force: true });
});

describe("cloud API", () => {
  for (const [codec, binary] of [["binary", true], ["JSON", false]] as const) {
    for (const httpVersion of ["2", "1.1"] as const) {
      it(`answers every method with the ${codec} codec over HTTP/${httpVersion}`, async () => {
        const table = cases();
        const t = transport(binary, httpVersion);
        for (const service of SERVICES) {
          for (const method of service.methods) {
            const name = `${service.name}.${method.name}`;
            const entry = table[name];
            assert.ok(entry, `no case for ${name}`);
            const [request, check] = entry;
            if (name === "LapService.DeleteSavedComparison") {
              assert.equal((await callError(() => invoke(t, service, method, request))).code, Code.NotFound);
              continue;
            }
            check(await invoke(t, service, method, request));
          }
        }
      });
    }
  }

  it("answers bad input with the right code", async () => {
    const t = transport(true, "2");
    const timing = createClient(TimingService, t);
    const cases: [string, () => Promise<unknown>, Code][] = [
      ["organisation the caller is not in", () => timing.listSessions({ scope: closed }), Code.PermissionDenied],
      ["unknown organisation", () => timing.listSessions({ scope: { kind: { case: "orgId", value: "org-nope" } } }), Code.PermissionDenied],
      ["unknown session", () => timing.getSession({ scope: own, sessionId: "ses-nope" }), Code.NotFound],
      ["session outside the scope", () => timing.getSession({ scope: { kind: { case: "orgId", value: "org-night-league" } }, sessionId }), Code.NotFound],
      ["negative limit", () => timing.listSessions({ scope: own, limit: -1 }), Code.InvalidArgument],
      ["negative offset", () => timing.listSessions({ scope: own, offset: -5 }), Code.InvalidArgument],
      ["unknown sort", () => timing.listSessions({ scope: own, sortBy: "colour" }), Code.InvalidArgument],
      ["negative replay start", () => timing.getSessionReplayChunk({ scope: own, sessionId, chunkStartSec: -1 }), Code.InvalidArgument],
      ["unknown token", () => createClient(TimingService, transport(true, "2", "at_nope")).listSessions({ scope: own }), Code.Unauthenticated],
      ["own space without a token", () => createClient(TimingService, createConnectTransport({ baseUrl: server.base, httpVersion: "2" })).listSessions({ scope: own }), Code.Unauthenticated],
      ["user without a token", () => createClient(UserService, createConnectTransport({ baseUrl: server.base, httpVersion: "2" })).getUser({}), Code.Unauthenticated],
    ];
    for (const [what, fn, code] of cases) assert.equal((await callError(fn)).code, code, what);

    const malformed = await fetch(`${server.base}/stintra.timing.v1.TimingService/ListSessions`, {
      method: "POST",
      headers: { "content-type": "application/json", authorization: `Bearer ${at}` },
      body: "{not json",
    });
    assert.equal(malformed.status, 400);
    assert.equal(((await malformed.json()) as Json).code, "invalid_argument");
  });

  it("sends table deltas as sessions change", async () => {
    const timing = createClient(TimingService, transport(true, "2"));
    const abort = new AbortController();
    const stream = timing.streamLiveTable({ scope: own, server: RACE_SERVER }, { signal: abort.signal })[Symbol.asyncIterator]();
    const first = (await stream.next()).value!;
    assert.equal(first.payload.case, "snapshot");
    const { sessions } = ingestClients(server.base);
    const drivers = [1, 2, 3].map((id) => ({ id, name: `Driver ${id}`, vehicleName: "GT3 Car", vehicleClass: "GT3", place: id === 1 ? 2 : id === 2 ? 1 : 3, startPosition: 4 - id, totalLaps: 3 }));
    await sessions.streamSessionUpdates(
      (async function* () {
        yield create(SessionUpdateBatchSchema, { updates: [{ serverName: RACE_SERVER, payload: { case: "snapshot", value: { serverName: RACE_SERVER, trackName: "Sebring", gameType: "rf2", type: 4, sessionTime: 310, drivers, sourceId: "src-test" } } }] });
      })(),
      { headers: ingestHeaders(RACE_SERVER, KEY) },
    );
    const next = (await stream.next()).value!;
    abort.abort();
    assert.equal(next.payload.case, "delta");
    const upserts = (next.payload.value as Json).upserts.map((u: Json) => [u.driverId, u.position]);
    assert.deepEqual(upserts.sort(), [[1n, 2], [2n, 1]]);
  });

  it("accepts a minted key on the ingest streams at once and refuses it once revoked", async () => {
    const user = createClient(UserService, transport(false, "1.1"));
    const minted = await user.mintDesktopApiKey({ deviceId: "desktop-ingest", deviceName: "Rig" });
    const { sessions } = ingestClients(server.base);
    const probe = (key: string) => sessions.streamSessionUpdates((async function* () {})(), { headers: ingestHeaders("probe", key) });
    await probe(minted.apikey);
    // A stream held open with the key: revoking ends it.
    let release = () => {};
    const held = sessions.streamSessionUpdates(
      (async function* () {
        await new Promise<void>((resolve) => (release = resolve));
      })(),
      { headers: ingestHeaders("held", minted.apikey) },
    );
    await openCall("held");
    const res = await fetch(`http://127.0.0.1:${server.statusPort}/control/revoke-key`, { method: "POST", body: JSON.stringify({ apikey: minted.apikey }) });
    assert.deepEqual(await res.json(), { revoked: [minted.id], ended: 1 });
    assert.equal((await callError(() => held)).code, Code.Unauthenticated);
    release();
    assert.equal((await callError(() => probe(minted.apikey))).code, Code.Unauthenticated);
  });

  it("refreshes tokens on the web endpoint and refuses an unknown refresh token", async () => {
    const tokens = await signIn(server.base, "rival");
    const refresh = (rt: string) => fetch(`${server.base}/auth/desktop-refresh`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ refresh_token: rt }) });
    const ok = (await (await refresh(tokens.rt)).json()) as Json;
    assert.equal(typeof ok.at, "string");
    assert.equal((await createClient(UserService, transport(true, "2", ok.at)).getUser({})).id, "user-rival");
    assert.equal((await refresh("rt_nope")).status, 401);
    assert.equal((await fetch(`${server.base}/auth/desktop-refresh`, { method: "POST", body: "[]" })).status, 400);
  });

  it("answers browsers over HTTP/1.1 with CORS for loopback origins only", async () => {
    const preflight = (origin: string) =>
      fetch(`${server.base}/stintra.timing.v1.TimingService/ListSessions`, {
        method: "OPTIONS",
        headers: { origin, "access-control-request-method": "POST", "access-control-request-headers": "authorization,x-live-session-id" },
      });
    const ok = await preflight("http://localhost:5173");
    assert.equal(ok.status, 204);
    assert.equal(ok.headers.get("access-control-allow-origin"), "http://localhost:5173");
    assert.match(ok.headers.get("access-control-allow-headers")!, /X-Live-Session-Id/);
    assert.equal((await preflight("stintra-app://app")).status, 204, "the desktop window");
    assert.equal((await preflight("https://evil.example")).status, 403);
  });

  it("keeps sessions, laps, tokens and keys across a restart", async () => {
    const before = await createClient(TimingService, transport(true, "2")).getSessionDrivers({ scope: own, sessionId });
    await stopServer(server);
    server = await startServer(["--api-key", KEY, "--data", dataDir]);
    const timing = createClient(TimingService, transport(true, "2"));
    const again = await timing.getSessionDrivers({ scope: own, sessionId });
    assert.deepEqual(again.drivers.map((d) => [d.driverId, d.lapsCompleted, d.bestLapMs]), before.drivers.map((d) => [d.driverId, d.lapsCompleted, d.bestLapMs]));
    assert.equal((await timing.getSession({ scope: own, sessionId })).summary?.finalized, true);
  });
});
