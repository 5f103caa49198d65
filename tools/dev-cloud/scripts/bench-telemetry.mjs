#!/usr/bin/env node
// The cost of a long race's telemetry: a synthetic race fed through the data layer into a data
// folder (journal with its compactions), then the memory it holds, the time of the reads the API
// makes, and the time and memory of a restart from the folder.
//
//   npm run build && node --expose-gc scripts/bench-telemetry.mjs [--cars 40] [--hours 2] [--hz 10]
import { mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { create } from "@bufbuild/protobuf";
import { SessionSchema } from "../dist/gen/stintra/ingest/v1/session_pb.js";
import { CloudData } from "../dist/src/data.js";
import { JOURNAL_FILE, Journal } from "../dist/src/journal.js";
import { Store } from "../dist/src/store.js";
import { trackOutline } from "../dist/src/analysis.js";
import { BYTES_PER_SAMPLE } from "../dist/src/telemetry.js";

const { values } = parseArgs({ options: { cars: { type: "string", default: "40" }, hours: { type: "string", default: "2" }, hz: { type: "string", default: "10" } } });
const cars = Number(values.cars);
const hours = Number(values.hours);
const hz = Number(values.hz);
const gc = globalThis.gc ?? (() => undefined);
const mb = (n) => (n / 1e6).toFixed(1);
const held = () => {
  gc();
  const m = process.memoryUsage();
  return m.heapUsed + m.arrayBuffers;
};
const timed = (fn) => {
  const t = performance.now();
  const out = fn();
  return [out, performance.now() - t];
};
// CPU milliseconds of this process (the wall clock of a busy machine says little).
const cpuMs = () => {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1000;
};

let clockMs = 1_700_000_000_000;
const clock = { nowMs: () => clockMs };
const dir = mkdtempSync(join(tmpdir(), "dev-cloud-bench-"));
const logs = [];

function open() {
  const journal = Journal.open(dir, (m) => logs.push(m));
  const data = new CloudData({ clock, persist: (r) => journal.append(r) });
  journal.replay((r) => data.restore(r));
  data.finishRestore();
  journal.compactFrom(() => data.snapshot());
  return { journal, data };
}

const base = held();
const { journal, data } = open();
const store = new Store();
const mkCall = (kind) => {
  const c = store.openCall(kind, "/x", 0, { "x-server-name": "Bench", "x-source-id": "bench" });
  c.owner = { userId: "user-dev", orgId: "org-dev-club", keyId: null };
  return c;
};
const updates = mkCall("sessionUpdates");
const session = create(SessionSchema, { serverName: "Bench", trackName: "Bench Ring", gameType: "rf2", type: 4, drivers: Array.from({ length: cars }, (_, i) => ({ id: i + 1, name: `Car ${i + 1}`, place: i + 1, totalLaps: 0 })) });
updates.sessions.set("Bench", session);
data.onSessionBatch(updates, { updates: [{ serverName: "Bench" }] });
const [s] = data.sessions.values();
const tel = mkCall("telemetry");
const lapCall = mkCall("lapFrames");
const lapMs = 90_000;
const start = clockMs;
const endMs = start + hours * 3_600_000;
const step = 1000 / hz;

const t0 = performance.now();
const cpu0 = cpuMs();
let longestTurn = 0;
for (let t = start; t < endMs; t += step) {
  clockMs = t;
  // The session goes on (the bridge sends it every few seconds; silence would end it).
  if ((t - start) % 5000 === 0) data.onSessionBatch(updates, { updates: [{ serverName: "Bench" }] });
  const lapNumber = Math.floor((t - start) / lapMs) + 1;
  const angle = (((t - start) % lapMs) / lapMs) * 2 * Math.PI;
  const samples = [];
  for (let i = 0; i < cars; i++) {
    const a = angle - i * 0.01;
    samples.push({ driverId: BigInt(i + 1), payload: { case: "motion", value: { time: { seconds: BigInt(Math.floor(t / 1000)), nanos: (t % 1000) * 1e6 }, position: { x: 800 * Math.cos(a), y: 3, z: 500 * Math.sin(a) }, localVelocity: { x: 0.2, y: 0, z: 50 + 20 * Math.sin(3 * a) }, throttle: 0.8, brake: 0, steering: 0.1, gear: 5, engineRpm: 8000, lapNumber } } });
  }
  data.onTelemetryBatch(tel, { samples });
  if ((t - start) % lapMs === 0 && lapNumber > 1) {
    const frames = Array.from({ length: cars }, (_, i) => ({ driverId: BigInt(i + 1), driverName: `Car ${i + 1}`, lapNumber: lapNumber - 1, lapTimeMs: lapMs + i, countLap: 3, placeAtClose: i + 1, closedAt: { seconds: BigInt(Math.floor(t / 1000)), nanos: 0 } }));
    data.onLapBatch(lapCall, { frames });
  }
  // A turn of the event loop a simulated second, as the streams would give: the journal writes
  // and its compaction moves on.
  if ((t - start) % 1000 === 0) {
    const before = performance.now();
    await new Promise((resolve) => setImmediate(resolve));
    longestTurn = Math.max(longestTurn, performance.now() - before);
  }
}
journal.flush();
while (journal.compacting()) await new Promise((resolve) => setImmediate(resolve));
const ingestMs = performance.now() - t0;
const ingestCpuMs = cpuMs() - cpu0;
const samples = data.telemetryCount(s.id);
const heldRace = held() - base;

// One car's second lap, and a lap's span of it in the middle of the race.
const car = String(Math.min(7, cars));
const [lap, lapMsTaken] = timed(() => data.lapTrace(s.id, car, 2));
const middle = start + (endMs - start) / 2;
const [win, winMs] = timed(() => data.telemetryWindow(s.id, middle, middle + lapMs, new Set([car])));
const [, outlineMs] = timed(() => trackOutline(data.lapsOf(s.id), (a, b, c) => data.lapTrace(a, b, c)));
const [chunk, chunkMs] = timed(() => data.telemetryWindow(s.id, endMs - 60_000, endMs));

data.close();
journal.close();
const journalBytes = statSync(join(dir, JOURNAL_FILE)).size;
const compactions = logs.filter((m) => m.startsWith("data: journal compacted")).length;

const beforeRestart = held();
const restartCpu0 = cpuMs();
const [again, restartMs] = timed(open);
const restartCpuMs = cpuMs() - restartCpu0;
const heldRestart = held() - beforeRestart;
const restored = again.data.telemetryCount(s.id);
again.data.close();
again.journal.close();
rmSync(dir, { recursive: true, force: true });

console.log(
  JSON.stringify(
    {
      race: { cars, hours, hz, sessions: data.sessions.size, samples, stepMs: data.telemetryStepMs(s.id), samplesPerCarHour: Math.round(samples / cars / hours) },
      memory: { bytesPerSample: BYTES_PER_SAMPLE, heldMB: mb(heldRace), heldBytesPerSample: Math.round(heldRace / samples) },
      ingest: { ms: Math.round(ingestMs), cpuMs: Math.round(ingestCpuMs), framesPerCpuSec: Math.round((hours * 3600 * hz * cars) / (ingestCpuMs / 1000)), longestTurnMs: Math.round(longestTurn) },
      reads: { lapSamples: lap.length, lapMs: +lapMsTaken.toFixed(2), windowSamples: win.length, windowMs: +winMs.toFixed(2), outlineMs: +outlineMs.toFixed(2), lastMinuteAllCars: chunk.length, lastMinuteMs: +chunkMs.toFixed(1) },
      journal: { bytes: journalBytes, MB: mb(journalBytes), compactions },
      restart: { ms: Math.round(restartMs), cpuMs: Math.round(restartCpuMs), heldMB: mb(heldRestart), samples: restored },
    },
    null,
    2,
  ),
);
