// The data store: sessions cut from the ingest streams, laps and telemetry filed under them,
// and everything back after a restart from the journal.
import assert from "node:assert/strict";
import { appendFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { create } from "@bufbuild/protobuf";
import { timestampFromMs } from "@bufbuild/protobuf/wkt";
import { CountLap, LapFrameBatchSchema, SessionSchema, SessionUpdateBatchSchema, type LapFrame } from "../gen/stintra/ingest/v1/session_pb.js";
import { TelemetrySampleBatchSchema } from "../gen/stintra/ingest/v1/telemetry_pb.js";
import { CloudData, SESSION_IDLE_END_MS, TELEMETRY_PER_SESSION, TELEMETRY_TRIM } from "../src/data.js";
import { Journal, JOURNAL_FILE, LOCK_FILE } from "../src/journal.js";
import { Store, type CallInfo } from "../src/store.js";

const dirs: string[] = [];
after(() => {
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
});

class ManualClock {
  constructor(public ms = 1_700_000_000_000) {}
  nowMs(): number {
    return this.ms;
  }
}

const log = () => undefined;

function open(dir: string, clock: ManualClock) {
  const journal = Journal.open(dir, log);
  const data = new CloudData({ clock, persist: (r) => journal.append(r) });
  for (const r of journal.takeRecords()) data.restore(r);
  data.finishRestore();
  return { journal, data };
}

function call(store: Store, kind: "sessionUpdates" | "lapFrames" | "telemetry"): CallInfo {
  const c = store.openCall(kind, "/x", 0, { "x-server-name": "Srv", "x-source-id": "src-1" });
  c.owner = { userId: "user-dev", orgId: "org-dev-club", keyId: null };
  return c;
}

function sendSession(data: CloudData, c: CallInfo, track: string, totalLaps: number): void {
  const session = create(SessionSchema, { serverName: "Srv", trackName: track, gameType: "rf2", type: 4, drivers: [{ id: 7, name: "Ann", place: 1, totalLaps }] });
  c.sessions.set("Srv", session);
  data.onSessionBatch(c, create(SessionUpdateBatchSchema, { updates: [{ serverName: "Srv", payload: { case: "snapshot", value: session } }] }));
}

function sendLap(data: CloudData, c: CallInfo, lapNumber: number, countLap = CountLap.COUNT_LAP_AND_TIME): void {
  const frame = { driverId: 7n, driverName: "Ann", lapNumber, lapTimeMs: 90_000, countLap, closedAt: timestampFromMs(1_700_000_000_000 + lapNumber * 90_000) } as LapFrame;
  const batch = create(LapFrameBatchSchema, { frames: [frame] });
  data.onLapBatch(c, batch);
}

describe("cloud data", () => {
  it("cuts sessions on a track change, a restart and after silence", () => {
    const clock = new ManualClock();
    const data = new CloudData({ clock });
    const store = new Store();
    const c = call(store, "sessionUpdates");
    sendSession(data, c, "Sebring", 2);
    sendSession(data, c, "Sebring", 3);
    assert.equal(data.sessions.size, 1);
    sendSession(data, c, "Spa", 3);
    assert.equal(data.sessions.size, 2);
    const [first, second] = [...data.sessions.values()];
    assert.equal(first.endedAtMs, clock.ms);
    assert.equal(second.endedAtMs, null);
    clock.ms += SESSION_IDLE_END_MS;
    assert.deepEqual(data.liveSessions(), []);
    assert.equal(second.endedAtMs, clock.ms - SESSION_IDLE_END_MS);
    data.close();
  });

  it("files laps once each, marks invalid and out laps, thins telemetry", () => {
    const clock = new ManualClock();
    const data = new CloudData({ clock });
    const store = new Store();
    sendSession(data, call(store, "sessionUpdates"), "Sebring", 10);
    const laps = call(store, "lapFrames");
    sendLap(data, laps, 1);
    sendLap(data, laps, 1);
    sendLap(data, laps, 2, CountLap.COUNT_LAP_BUT_NOT_TIME);
    const [s] = data.sessions.values();
    assert.deepEqual(data.lapsOf(s.id).map((l) => [l.lapNumber, l.valid, l.invalidReason]), [[1, true, 0], [2, false, 3]]);

    const tel = call(store, "telemetry");
    const samples = [0, 40, 80, 120, 250].map((ms) => ({ driverId: 7n, payload: { case: "motion" as const, value: { time: timestampFromMs(clock.ms + ms), lapNumber: 3, localVelocity: { x: 3, y: 0, z: 4 } } } }));
    data.onTelemetryBatch(tel, create(TelemetrySampleBatchSchema, { samples }));
    const points = data.telemetryOf(s.id);
    assert.deepEqual(points.map((p) => p.tMs - clock.ms), [0, 120, 250], "at most one stored sample per 100 ms");
    assert.equal(points[0].speed, 5);
    assert.equal(data.latestPoints(s.id).get("7")?.tMs, clock.ms + 250);

    // The race starts again (lap counts back at zero): lap 1 is a new lap of a new session.
    sendSession(data, call(store, "sessionUpdates"), "Sebring", 0);
    sendLap(data, laps, 1);
    const restarted = [...data.sessions.values()][1];
    assert.equal(data.lapsOf(restarted.id).length, 1);
    assert.equal(data.lapsOf(s.id).length, 2);
    data.close();
  });

  it("keeps the newest points of a session, letting the oldest go in steps", () => {
    const clock = new ManualClock();
    const data = new CloudData({ clock });
    const store = new Store();
    sendSession(data, call(store, "sessionUpdates"), "Sebring", 10);
    const [s] = data.sessions.values();
    const tel = call(store, "telemetry");
    const total = TELEMETRY_PER_SESSION + TELEMETRY_TRIM;
    for (let first = 0; first < total; first += 1000) {
      const samples = Array.from({ length: 1000 }, (_, i) => ({
        driverId: 7n,
        payload: { case: "motion" as const, value: { time: timestampFromMs(clock.ms + (first + i) * 100), lapNumber: 3 } },
      }));
      data.onTelemetryBatch(tel, create(TelemetrySampleBatchSchema, { samples }));
      const length = data.telemetryOf(s.id).length;
      assert.ok(length <= total - 1, `${length} points kept`);
    }
    const points = data.telemetryOf(s.id);
    assert.equal(points.length, TELEMETRY_PER_SESSION);
    assert.equal(points[points.length - 1].tMs, clock.ms + (total - 1) * 100, "the newest point is kept");
    assert.equal(points[0].tMs, clock.ms + TELEMETRY_TRIM * 100, "the oldest points went");
    data.close();
  });

  it("comes back whole after a restart, dropping a torn last record", () => {
    const dir = mkdtempSync(join(tmpdir(), "dev-cloud-data-"));
    dirs.push(dir);
    const clock = new ManualClock();
    const first = open(dir, clock);
    const store = new Store();
    sendSession(first.data, call(store, "sessionUpdates"), "Sebring", 10);
    sendLap(first.data, call(store, "lapFrames"), 1);
    first.data.saveComparison({ id: "cmp-1", ownerUserId: "user-dev", orgId: "", trackKey: "k", name: "A vs B", lapAKey: "a", lapBKey: "b", overlays: [], createdAtMs: 1 });
    first.data.saveComparison({ id: "cmp-2", ownerUserId: "user-dev", orgId: "", trackKey: "k", name: "gone", lapAKey: "a", lapBKey: "b", overlays: [], createdAtMs: 2 });
    first.data.deleteComparison("cmp-2");
    first.journal.flush();
    assert.throws(() => Journal.open(dir, log), /in use by process/, "one process per data folder");
    // Nothing closed: as if the process were killed, with half a record written and its lock
    // left behind.
    appendFileSync(join(dir, JOURNAL_FILE), '{"t":"lap","lap":{"key":');
    writeFileSync(join(dir, LOCK_FILE), "999999999\n");

    const second = open(dir, clock);
    const [s] = second.data.sessions.values();
    assert.equal(s.trackName, "Sebring");
    assert.equal(s.endedAtMs, s.updatedAtMs, "a session running at the stop ends at its last update");
    assert.equal(second.data.lapsOf(s.id).length, 1);
    assert.deepEqual([...second.data.comparisons.keys()], ["cmp-1"]);
    assert.ok(readFileSync(join(dir, JOURNAL_FILE), "utf8").endsWith("\n"), "the torn record is cut off");
    second.data.close();
    second.journal.close();
  });
});
