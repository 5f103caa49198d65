// Every analysis of the hand-made race against answers worked out by hand.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { battles, consistency, driverResults, lapMatrix, pitStops, positionHistory, sessionOverview, trackOutline } from "../src/analysis.js";
import type { TelemetryPoint } from "../src/records.js";
import { raceLaps, raceSession, SESSION_ID } from "./race.js";

describe("analysis", () => {
  const laps = raceLaps();

  it("orders the results by laps and finishing time, with gaps, stops and bests", () => {
    const results = driverResults(raceSession(), laps);
    assert.deepEqual(
      results.map((r) => [r.driverId, r.finishPosition, r.lapsCompleted, r.bestLapMs, r.pitStops, r.gapToLeaderMs, r.startPosition]),
      [
        ["1", 1, 5, 89000, 0, 0, 3],
        ["2", 2, 5, 89000, 0, 600, 2],
        ["3", 3, 5, 89500, 1, 28700, 1],
      ],
    );
    assert.equal(results[0].bestS1Ms, 29400);
  });

  it("ranks by the simulator's standings, not by the laps that arrived", () => {
    const session = raceSession();
    // B's laps 3 and 4 never arrived, and the simulator has C ahead of B at the flag.
    const gappy = laps.filter((l) => !(l.driverId === "2" && (l.lapNumber === 3 || l.lapNumber === 4)));
    for (const d of session.drivers) d.place = { "1": 1, "3": 2, "2": 3 }[d.id] ?? 0;
    const results = driverResults(session, gappy);
    assert.deepEqual(
      results.map((r) => [r.driverId, r.finishPosition, r.lapsCompleted, r.lapsBehindLeader]),
      [
        ["1", 1, 5, 0],
        ["3", 2, 5, 0],
        ["2", 3, 5, 0],
      ],
    );
    // Without places, the lap counts order the field.
    for (const d of session.drivers) {
      d.place = 0;
      d.totalLaps = d.id === "3" ? 4 : 5;
    }
    assert.deepEqual(driverResults(session, gappy.filter((l) => l.driverId !== "3" || l.lapNumber < 5)).map((r) => r.driverId), ["1", "2", "3"]);
  });

  it("summarises the session", () => {
    const o = sessionOverview(raceSession(), laps);
    assert.equal(o.driverCount, 3);
    assert.equal(o.totalLapCount, 15);
    assert.equal(o.validLapCount, 14);
    assert.equal(o.fastestLapMs, 89000);
    assert.equal(o.fastestDriver, "Ann Apex");
    assert.equal(o.avgAmbientTemp, 22);
  });

  it("builds the lap matrix with personal, theoretical and session bests", () => {
    const m = lapMatrix(laps);
    const a = m.drivers.find((d) => d.driverId === "1")!;
    assert.equal(a.personalBestMs, 89000);
    assert.deepEqual([a.bestSector1Ms, a.bestSector2Ms, a.bestSector3Ms, a.theoreticalBestMs], [29400, 29800, 29200, 88400]);
    assert.equal(m.sessionBestMs, 89000);
    assert.equal(m.sessionBestSector1Ms, 29400);
    // C's cut lap is shown but does not count.
    const c = m.drivers.find((d) => d.driverId === "3")!;
    assert.equal(c.laps.length, 5);
    assert.equal(c.laps[1].valid, false);
    assert.equal(c.personalBestMs, 89500);
  });

  it("measures consistency over racing laps only", () => {
    const byId = new Map(consistency(laps).map((d) => [d.driverId, d]));
    assert.deepEqual(byId.get("1"), { driverId: "1", driverName: "Ann Apex", lapCount: 5, stdDevMs: 361, best5AvgMs: 89360, best10AvgMs: 0 });
    // C: the cut lap, the in lap and the out lap are left out.
    assert.equal(byId.get("3")!.lapCount, 2);
    assert.equal(byId.get("3")!.stdDevMs, 750);
    assert.equal(byId.get("3")!.best5AvgMs, 0);
  });

  it("tracks positions lap by lap with the pit lap marked", () => {
    const h = positionHistory(laps);
    assert.equal(h.available, true);
    const c = h.drivers.find((d) => d.driverId === "3")!;
    assert.deepEqual(c.laps.map((l) => [l.lapNumber, l.position, l.pitIn]), [[1, 3, false], [2, 3, false], [3, 3, true], [4, 3, false], [5, 3, false]]);
    assert.equal(positionHistory([]).available, false);
  });

  it("finds the one battle: A and B within a second for five laps", () => {
    assert.deepEqual(battles(laps), [
      { driverAId: "1", driverAName: "Ann Apex", driverBId: "2", driverBName: "Bob Brake", lapStart: 1, lapEnd: 5, minGapMs: 500 },
    ]);
    // B and C are within a second on lap 1 only: too short.
    assert.equal(battles(laps, 1000, 1).length, 2);
    assert.deepEqual(battles(laps, 400), []);
  });

  it("prefers the gaps the simulator reported over the times the laps were seen", () => {
    const reported = laps.map((l) => ({ ...l, gapToLeaderMs: { "1": 0, "2": 2000, "3": 30_000 }[l.driverId]! }));
    assert.deepEqual(battles(reported), [], "B is two seconds behind by the simulator's own gaps");
    assert.deepEqual(driverResults(raceSession(), reported).map((r) => r.gapToLeaderMs), [0, 2000, 30_000]);
  });

  it("finds C's stop with the time lost and the stationary time from telemetry", () => {
    const still = (tMs: number, lapNumber: number, speed: number): TelemetryPoint =>
      ({ sessionId: SESSION_ID, driverId: "3", tMs, lapNumber, speed, inPitLane: true }) as TelemetryPoint;
    const points = [still(1000, 3, 5), still(2000, 3, 0.2), still(3000, 3, 0), still(4500, 4, 0.1), still(5000, 4, 8)];
    assert.deepEqual(pitStops(laps, points), [
      { driverId: "3", driverName: "Cat Curb", lap: 3, stationaryMs: 2500, positionBefore: 3, positionAfter: 3, timeLostMs: 24500 },
    ]);
  });

  it("builds a track outline only from a valid lap with enough telemetry", () => {
    assert.equal(trackOutline(laps, []), undefined);
    const square: TelemetryPoint[] = Array.from({ length: 40 }, (_, i) => {
      const side = Math.floor(i / 10);
      const t = (i % 10) / 10;
      const [x, z] = [[t, 0], [1, t], [1 - t, 1], [0, 1 - t]][side];
      return { sessionId: SESSION_ID, driverId: "1", lapNumber: 2, tMs: i * 100, x: x * 100, z: z * 100 } as TelemetryPoint;
    });
    const outline = trackOutline(laps, square)!;
    assert.equal(outline.lap.lapNumber, 2);
    assert.equal(outline.xs.length, 40);
    assert.equal(outline.progress[0], 0);
    assert.equal(outline.progress[39], 1);
    assert.ok(Math.abs(outline.lengthM - 390) < 1e-9);
    // The faster laps without telemetry are passed over; points of another session do not count.
    const lapOf = (sessionId: string, driverId: string, lapNumber: number) => square.map((p) => ({ ...p, sessionId, driverId, lapNumber }));
    const slower = trackOutline(laps, [...lapOf("ses-other", "1", 2), ...lapOf(SESSION_ID, "3", 5)])!;
    assert.deepEqual([slower.lap.driverId, slower.lap.lapNumber], ["3", 5]);
    assert.equal(slower.xs.length, 40);
  });
});
