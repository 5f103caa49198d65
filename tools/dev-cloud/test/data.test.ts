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
import { TelemetrySampleBatchSchema, type TelemetrySampleBatch } from "../gen/stintra/ingest/v1/telemetry_pb.js";
import { CloudData, SESSION_IDLE_END_MS, TELEMETRY_STEP_MS } from "../src/data.js";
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
  journal.replay((r) => data.restore(r));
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

// A race on a 90-second lap round a circle, fed through the data layer at `hz` motion frames a
// second per car (plain objects shaped like the decoded messages: building each with create()
// would take longer than the store).
function drive(o: { cars: number; hours: number; hz: number; budget?: number }) {
  const clock = new ManualClock();
  const data = new CloudData({ clock, telemetryBudget: o.budget });
  const store = new Store();
  const c = call(store, "sessionUpdates");
  const session = create(SessionSchema, { serverName: "Srv", trackName: "Sebring", gameType: "rf2", type: 4, drivers: Array.from({ length: o.cars }, (_, i) => ({ id: i + 1, name: `Car ${i + 1}`, place: i + 1 })) });
  c.sessions.set("Srv", session);
  data.onSessionBatch(c, create(SessionUpdateBatchSchema, { updates: [{ serverName: "Srv", payload: { case: "snapshot", value: session } }] }));
  const [s] = data.sessions.values();
  const start = clock.ms;
  const lapMs = 90_000;
  const endMs = start + o.hours * 3_600_000;
  const stepMs = 1000 / o.hz;
  const tel = call(store, "telemetry");
  const laps = call(store, "lapFrames");
  for (let t = start; t < endMs; t += stepMs) {
    const lapNumber = Math.floor((t - start) / lapMs) + 1;
    const angle = (((t - start) % lapMs) / lapMs) * 2 * Math.PI;
    const samples = Array.from({ length: o.cars }, (_, i) => ({
      driverId: BigInt(i + 1),
      payload: {
        case: "motion",
        value: {
          time: { seconds: BigInt(Math.floor(t / 1000)), nanos: Math.round((t % 1000) * 1e6) },
          position: { x: 500 * Math.cos(angle), y: 0, z: 500 * Math.sin(angle) },
          localVelocity: { x: 0, y: 0, z: 35 },
          throttle: 1,
          gear: 4,
          lapNumber,
        },
      },
    }));
    data.onTelemetryBatch(tel, { samples } as unknown as TelemetrySampleBatch);
    if ((t - start) % lapMs === 0 && lapNumber > 1) {
      const frames = Array.from({ length: o.cars }, (_, i) => ({ driverId: BigInt(i + 1), driverName: `Car ${i + 1}`, lapNumber: lapNumber - 1, lapTimeMs: lapMs, countLap: CountLap.COUNT_LAP_AND_TIME, closedAt: timestampFromMs(t) }) as LapFrame);
      clock.ms = t;
      data.onLapBatch(laps, create(LapFrameBatchSchema, { frames }));
    }
  }
  // Every car has about `perMinute` samples in the first and in the last minute, and its whole
  // second lap.
  const expectWhole = (perMinute: number) => {
    for (let car = 1; car <= o.cars; car++) {
      const id = String(car);
      const drivers = new Set([id]);
      const first = data.telemetryWindow(s.id, start, start + 60_000, drivers);
      const last = data.telemetryWindow(s.id, endMs - 60_000, endMs, drivers);
      for (const [what, points] of [["first", first], ["last", last]] as const) {
        assert.ok(Math.abs(points.length - perMinute) <= 1, `car ${car}: ${points.length} samples in the ${what} minute, want ${perMinute}`);
      }
      assert.equal(first[0].tMs, start, `car ${car} from the start`);
      const lap2 = data.lapTrace(s.id, id, 2);
      assert.ok(Math.abs(lap2.length - (perMinute * 3) / 2) <= 1, `car ${car}: ${lap2.length} samples of lap 2`);
      assert.ok(lap2.every((p) => p.lapNumber === 2 && p.driverId === id && p.tMs >= start + lapMs && p.tMs < start + 2 * lapMs));
      assert.ok(data.lapsOf(s.id).some((l) => l.driverId === id && l.lapNumber === 2 && l.topSpeedKmh > 0), "the early lap's top speed came from its telemetry");
    }
  };
  return { data, id: s.id, expectWhole };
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

  it("keeps a 2-hour, 40-car race whole at ten samples a second", () => {
    const race = drive({ cars: 40, hours: 2, hz: 10 });
    assert.equal(race.data.telemetryStepMs(race.id), TELEMETRY_STEP_MS, "no sample thinned beyond the step");
    assert.equal(race.data.telemetryCount(race.id), 40 * 2 * 3600 * 10);
    race.expectWhole(600);
    race.data.close();
  });

  // Past its budget a session halves its rate, as often as it takes; it still spans its whole time.
  const budgets: Array<{ name: string; budget: number; wantStepMs: number }> = [
    { name: "once", budget: 100_000, wantStepMs: 200 },
    { name: "three times", budget: 20_000, wantStepMs: 800 },
  ];
  for (const { name, budget, wantStepMs } of budgets) {
    it(`halves a session's rate ${name} past its budget and keeps it whole`, () => {
      const race = drive({ cars: 4, hours: 1, hz: 10, budget });
      assert.equal(race.data.telemetryStepMs(race.id), wantStepMs);
      assert.ok(race.data.telemetryCount(race.id) < budget, `${race.data.telemetryCount(race.id)} samples kept`);
      race.expectWhole(Math.floor(60_000 / wantStepMs));
      race.data.close();
    });
  }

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
