// The journal: read back a buffer at a time, and compacted into a snapshot and a tail without
// losing the effect of any record, even when the process dies halfway through.
import assert from "node:assert/strict";
import { appendFileSync, copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { create } from "@bufbuild/protobuf";
import { timestampFromMs } from "@bufbuild/protobuf/wkt";
import { CountLap, LapFrameBatchSchema, SessionSchema, SessionUpdateBatchSchema, type LapFrame } from "../gen/stintra/ingest/v1/session_pb.js";
import type { TelemetrySampleBatch } from "../gen/stintra/ingest/v1/telemetry_pb.js";
import { Auth, DEV_USER, RIVAL_USER, type AuthRecord } from "../src/auth.js";
import { CloudData } from "../src/data.js";
import { COMPACTING_FILE, JOURNAL_FILE, JOURNAL_READ_BYTES, LOCK_FILE, Journal, type JournalOptions, type JournalRecord } from "../src/journal.js";
import { Store, type CallInfo } from "../src/store.js";

const dirs: string[] = [];
after(() => {
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
});

function tempDir(): string {
  const dir = mkdtempSync(join(tmpdir(), "dev-cloud-journal-"));
  dirs.push(dir);
  return dir;
}

const clock = { nowMs: () => 1_700_000_000_000 };
const quiet = () => undefined;

// Turns of the event loop until the condition holds (a compaction moves on one slice a turn).
async function until(cond: () => boolean, what: string): Promise<void> {
  for (let turns = 0; !cond(); turns++) {
    if (turns > 1_000_000) throw new Error(`never happened: ${what}`);
    await new Promise((resolve) => setImmediate(resolve));
  }
}

// A data folder opened the way the server opens it.
function openFolder(dir: string, opts: JournalOptions = {}, log: (msg: string) => void = quiet) {
  const journal = Journal.open(dir, log, opts);
  const auth = new Auth({ clock, accessTtlSec: 3600, staticKeys: new Set(), persist: (r) => journal.append(r) });
  const data = new CloudData({ clock, persist: (r) => journal.append(r) });
  journal.replay((r) => {
    if (r.t === "token" || r.t === "key" || r.t === "key-revoked") auth.restore(r as AuthRecord);
    else data.restore(r);
  });
  data.finishRestore();
  journal.compactFrom(() => {
    const identities = auth.snapshot();
    const stored = data.snapshot();
    return (function* () {
      yield* identities;
      yield* stored;
    })();
  });
  const close = () => {
    data.close();
    journal.close();
  };
  return { journal, auth, data, close };
}

type Folder = ReturnType<typeof openFolder>;

function ingestCall(store: Store, kind: "sessionUpdates" | "lapFrames" | "telemetry"): CallInfo {
  const c = store.openCall(kind, "/x", 0, { "x-server-name": "Srv", "x-source-id": "src-1" });
  c.owner = { userId: DEV_USER.id, orgId: "org-dev-club", keyId: null };
  return c;
}

// Three cars lapping for `seconds` from `fromSec`, at ten frames a second, with a lap frame each
// 30 s; returns the next second.
function race(f: Folder, track: string, fromSec: number, seconds: number): number {
  const store = new Store();
  const s = create(SessionSchema, { serverName: "Srv", trackName: track, gameType: "rf2", type: 4, drivers: [1, 2, 3].map((id) => ({ id, name: `Car ${id}`, place: id })) });
  const updates = ingestCall(store, "sessionUpdates");
  updates.sessions.set("Srv", s);
  f.data.onSessionBatch(updates, create(SessionUpdateBatchSchema, { updates: [{ serverName: "Srv", payload: { case: "snapshot", value: s } }] }));
  const tel = ingestCall(store, "telemetry");
  const laps = ingestCall(store, "lapFrames");
  const t0 = clock.nowMs();
  for (let ds = fromSec * 10; ds < (fromSec + seconds) * 10; ds++) {
    const t = t0 + ds * 100;
    const lapNumber = Math.floor(ds / 300) + 1;
    const samples = [1, 2, 3].map((id) => ({
      driverId: BigInt(id),
      payload: { case: "motion", value: { time: timestampFromMs(t), position: { x: id * 10 + ds * 0.37, y: 1.5, z: -ds * 0.11 }, localVelocity: { x: 0.1, y: 0, z: 30 + id / 3 }, throttle: 0.7, brake: 0.1, gear: 3, engineRpm: 7123.4, lapNumber, inPitLane: ds % 300 < 20 } },
    }));
    f.data.onTelemetryBatch(tel, { samples } as unknown as TelemetrySampleBatch);
    if (ds % 300 === 299) {
      const frames = [1, 2, 3].map((id) => ({ driverId: BigInt(id), driverName: `Car ${id}`, lapNumber, lapTimeMs: 30_000 + id, countLap: CountLap.COUNT_LAP_AND_TIME, closedAt: timestampFromMs(t) }) as LapFrame);
      f.data.onLapBatch(laps, create(LapFrameBatchSchema, { frames }));
    }
  }
  return fromSec + seconds;
}

// Sign-ins, keys (one revoked), comparisons (one deleted): every kind of record.
function paperwork(f: Folder) {
  const tokens = [f.auth.issueTokens(DEV_USER.id), f.auth.issueTokens(RIVAL_USER.id)];
  const kept = f.auth.mintApiKey(DEV_USER.id, "pc-1", "Desk");
  const revoked = f.auth.mintApiKey(RIVAL_USER.id, "pc-2", "Laptop");
  f.auth.revoke(revoked.info.id);
  const comparison = { ownerUserId: DEV_USER.id, orgId: "", trackKey: "k", lapAKey: "a", lapBKey: "b", overlays: ["speed"], createdAtMs: 1 };
  f.data.saveComparison({ ...comparison, id: "cmp-1", name: "kept" });
  f.data.saveComparison({ ...comparison, id: "cmp-2", name: "gone" });
  f.data.deleteComparison("cmp-2");
  return { bearers: tokens.map((t) => t.at), refreshes: tokens.map((t) => t.rt), apikeys: [kept.apikey, revoked.apikey] };
}

type Secrets = ReturnType<typeof paperwork>;

// Everything the records add up to, as the API would see it.
function state(f: Folder, secrets: Secrets) {
  return {
    sessions: [...f.data.sessions.values()],
    laps: f.data.laps,
    comparisons: [...f.data.comparisons.values()],
    telemetry: [...f.data.sessions.keys()].map((id) => ({ id, stepMs: f.data.telemetryStepMs(id), points: f.data.telemetryOf(id) })),
    keys: f.auth.keys(),
    bearers: secrets.bearers.map((at) => f.auth.checkBearer(`Bearer ${at}`)),
    refreshable: secrets.refreshes.map((rt) => f.auth.refreshTokens(rt) !== undefined),
    owners: secrets.apikeys.map((k) => f.auth.apiKeyOwner(k)),
  };
}

// The state a folder holds, read by opening a copy of it.
function stateOfCopy(dir: string, secrets: Secrets, files = [JOURNAL_FILE]) {
  const copy = tempDir();
  for (const name of files) copyFileSync(join(dir, name), join(copy, name));
  // A lock left by a process that is gone.
  if (files.includes(LOCK_FILE)) writeFileSync(join(copy, LOCK_FILE), "999999999\n");
  const f = openFolder(copy);
  // Refreshing issues tokens: read the rest first.
  const s = state(f, secrets);
  f.close();
  return { state: s, copy };
}

function line(record: JournalRecord): string {
  return JSON.stringify(record) + "\n";
}

describe("journal", () => {
  const big = "x".repeat(JOURNAL_READ_BYTES + JOURNAL_READ_BYTES / 2);
  // Text that splits across read buffers in the middle of multi-byte characters somewhere.
  const many = Array.from({ length: 40_000 }, (_, i) => ({ t: "note", i, text: `Šebring – 東京 ${"ab".repeat(i % 23)}` }));
  const cases: Array<{ name: string; records: JournalRecord[]; torn: string }> = [
    { name: "records over several read buffers and a torn last line", records: many, torn: '{"t":"note","i":40000,"text":"Šeb' },
    { name: "a record longer than the read buffer", records: [{ t: "a" }, { t: "big", big } as JournalRecord, { t: "b" }], torn: '{"t":"c"' },
    { name: "whole records only", records: many.slice(0, 1000), torn: "" },
    { name: "a torn line alone", records: [], torn: '{"t":"lap","lap":{"key":' },
    { name: "nothing", records: [], torn: "" },
  ];
  for (const { name, records, torn } of cases) {
    it(`reads back ${name}`, () => {
      const dir = tempDir();
      const whole = records.map(line).join("");
      writeFileSync(join(dir, JOURNAL_FILE), whole + torn);
      const logs: string[] = [];
      const journal = Journal.open(dir, (m) => logs.push(m));
      const read: JournalRecord[] = [];
      assert.equal(journal.replay((r) => read.push(r)), records.length);
      assert.deepEqual(read, records);
      assert.equal(statSync(join(dir, JOURNAL_FILE)).size, Buffer.byteLength(whole), "the torn line is cut off the file");
      assert.equal(logs.some((m) => m.includes("torn")), torn !== "");
      journal.append({ t: "after" });
      journal.close();
      assert.ok(readFileSync(join(dir, JOURNAL_FILE), "utf8").endsWith('\n{"t":"after"}\n') || records.length === 0);
    });
  }

  it("compacts into a snapshot and a tail that rebuild the same state", async () => {
    const dir = tempDir();
    const logs: string[] = [];
    // A small step: the compaction takes many turns, and records arrive in between.
    const f = openFolder(dir, { compactAtBytes: Number.MAX_SAFE_INTEGER, compactStepBytes: 4096 }, (m) => logs.push(m));
    const secrets = paperwork(f);
    let sec = race(f, "Sebring", 0, 200);
    f.data.close(); // the first session ends: its record is final
    f.journal.flush();
    const before = stateOfCopy(dir, secrets).state;
    const bytesBefore = f.journal.bytes();

    const done = f.journal.compact();
    assert.ok(f.journal.compacting());
    await until(() => existsSync(join(dir, COMPACTING_FILE)) && statSync(join(dir, COMPACTING_FILE)).size > 0, "snapshot written in part");
    sec = race(f, "Spa", sec, 40); // the tail
    const late = f.auth.mintApiKey(DEV_USER.id, "pc-3", "Rig");
    secrets.apikeys.push(late.apikey);
    await done;
    assert.equal(f.journal.compacting(), false);
    assert.ok(!existsSync(join(dir, COMPACTING_FILE)));
    assert.ok(logs.some((m) => m.startsWith("data: journal compacted")), logs.join("\n"));

    race(f, "Monza", sec, 10); // after the compaction, into the new file
    f.data.close();
    f.journal.flush();
    const compacted = stateOfCopy(dir, secrets).state;
    assert.deepEqual(compacted.sessions.slice(0, before.sessions.length), before.sessions);
    assert.deepEqual(compacted.laps.slice(0, before.laps.length), before.laps);
    assert.deepEqual(compacted.telemetry[0], before.telemetry[0]);
    assert.equal(compacted.sessions.length, 3);
    assert.ok(compacted.telemetry.every((t) => t.points.length > 0));
    assert.equal(compacted.owners[2]?.keyId, late.info.id, "a key minted during the compaction");

    // The same as the journal would have given uncompacted: redo it all in a fresh folder.
    const plain = tempDir();
    const g = openFolder(plain, { compactAtBytes: Number.MAX_SAFE_INTEGER });
    const again = paperwork(g);
    sec = race(g, "Sebring", 0, 200);
    g.data.close();
    sec = race(g, "Spa", sec, 40);
    again.apikeys.push(g.auth.mintApiKey(DEV_USER.id, "pc-3", "Rig").apikey);
    race(g, "Monza", sec, 10);
    g.close();
    assert.ok(statSync(join(dir, JOURNAL_FILE)).size < statSync(join(plain, JOURNAL_FILE)).size / 2, "the snapshot is smaller than the records");
    const expected = stateOfCopy(plain, again).state;
    const shape = (s: typeof expected) => ({ ...s, sessions: s.sessions.map((x) => ({ ...x, id: "" })), laps: s.laps.map((l) => ({ ...l, key: "", sessionId: "" })), telemetry: s.telemetry.map((t) => ({ ...t, id: "", points: t.points.map((p) => ({ ...p, sessionId: "" })) })), bearers: [], refreshable: [], owners: s.owners.map((o) => o?.userId) });
    assert.deepEqual(shape(compacted), shape(expected));
    assert.ok(bytesBefore > 0);
    f.close();
  });

  it("compacts on its own once past the threshold, and again when it has doubled", async () => {
    const dir = tempDir();
    const f = openFolder(dir, { compactAtBytes: 200_000 });
    const secrets = paperwork(f);
    let sec = 0;
    for (let round = 0; round < 6; round++) {
      sec = race(f, "Sebring", sec, 30);
      f.journal.flush();
      await until(() => !f.journal.compacting(), "compaction ended");
    }
    assert.ok(f.journal.bytes() < 1_000_000, `${f.journal.bytes()} bytes`);
    const live = state(f, secrets);
    f.close();
    const reopened = stateOfCopy(dir, secrets).state;
    assert.deepEqual(reopened.telemetry, live.telemetry);
    assert.deepEqual(reopened.laps, live.laps);
    assert.equal(readFileSync(join(dir, JOURNAL_FILE), "utf8").split("\n").filter((l) => l.includes('"snapshot-end"')).length, 1, "one snapshot at the head");
  });

  it("loses nothing when the process dies in the middle of a compaction", async () => {
    const dir = tempDir();
    const f = openFolder(dir, { compactAtBytes: Number.MAX_SAFE_INTEGER, compactStepBytes: 2048 });
    const secrets = paperwork(f);
    race(f, "Sebring", 0, 120);
    f.journal.flush();
    const before = stateOfCopy(dir, secrets).state;

    const done = f.journal.compact();
    await until(() => existsSync(join(dir, COMPACTING_FILE)) && statSync(join(dir, COMPACTING_FILE)).size > 10_000, "snapshot written in part");
    assert.ok(f.journal.compacting(), "still compacting");
    // The folder as a kill would leave it now: the journal, the unfinished snapshot, the lock.
    const { state: after, copy } = stateOfCopy(dir, secrets, [JOURNAL_FILE, COMPACTING_FILE, LOCK_FILE]);
    assert.ok(!existsSync(join(copy, COMPACTING_FILE)), "the unfinished snapshot is removed");
    assert.deepEqual(after, before);

    // Torn inside the journal's own tail as well: still whole minus that line.
    appendFileSync(join(copy, JOURNAL_FILE), '{"t":"tel","points":[{"sessi');
    writeFileSync(join(copy, COMPACTING_FILE), '{"t":"session"');
    const g = openFolder(copy);
    assert.deepEqual(state(g, secrets), before);
    g.close();
    await done;
    f.close();
  });
});
