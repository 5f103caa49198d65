// A small hand-made race whose answers are worked out by hand: three drivers, five laps; A and
// B fight all race within a second, C pits on lap 3 (out on lap 4) and cuts the track on lap 2.
import type { LapRecord, SessionRecord } from "../src/records.js";

export const SESSION_ID = "ses-test";
export const START_MS = 1_700_000_000_000;

const DRIVERS = {
  A: { id: "1", name: "Ann Apex", vehicle: "GT3 Alpha" },
  B: { id: "2", name: "Bob Brake", vehicle: "GT3 Beta" },
  C: { id: "3", name: "Cat Curb", vehicle: "GT3 Alpha" },
} as const;

interface LapPlan {
  driver: keyof typeof DRIVERS;
  times: number[];
  places: number[];
  sectors?: Record<number, [number, number]>;
  invalid?: number[];
  pitIn?: number[];
}

const PLANS: LapPlan[] = [
  { driver: "A", times: [90000, 89000, 89500, 89200, 89100], places: [1, 1, 1, 1, 1], sectors: { 2: [29500, 29800], 5: [29400, 30000] } },
  { driver: "B", times: [90500, 89200, 89400, 89300, 89000], places: [2, 2, 2, 2, 2] },
  { driver: "C", times: [91000, 90000, 105000, 100000, 89500], places: [3, 3, 3, 3, 3], invalid: [2], pitIn: [3] },
];

export function raceLaps(): LapRecord[] {
  const laps: LapRecord[] = [];
  for (const plan of PLANS) {
    const d = DRIVERS[plan.driver];
    let clock = START_MS;
    plan.times.forEach((t, i) => {
      const n = i + 1;
      clock += t;
      const [s1, s2] = plan.sectors?.[n] ?? [30000, 30000];
      const invalid = plan.invalid?.includes(n) ?? false;
      laps.push({
        ownerUserId: "user-dev",
        orgId: "org-dev-club",
        key: `${SESSION_ID}.${d.id}.${n}`,
        sessionId: SESSION_ID,
        serverName: "Test Server",
        sim: "rf2",
        trackName: "Sebring",
        trackKey: "k-sebring",
        driverId: d.id,
        driverName: d.name,
        vehicleName: d.vehicle,
        vehicleClass: "GT3",
        lapNumber: n,
        lapTimeMs: t,
        sector1Ms: s1,
        sector2Ms: s2,
        sector3Ms: t - s1 - s2,
        place: plan.places[i],
        lapsBehindLeader: 0,
        gapToLeaderMs: 0,
        valid: !invalid,
        invalidReason: invalid ? 3 : 0,
        pitIn: plan.pitIn?.includes(n) ?? false,
        pitOut: plan.pitIn?.includes(n - 1) ?? false,
        closedAtMs: clock,
        ambientTemp: 20 + i,
        trackTemp: 30,
        raining: 0,
        fuelStartL: 50 - i * 2,
        compoundFront: "Medium",
        compoundRear: "Medium",
        topSpeedKmh: 250,
      });
    });
  }
  return laps;
}

export function raceSession(): SessionRecord {
  return {
    ownerUserId: "user-dev",
    orgId: "org-dev-club",
    id: SESSION_ID,
    serverName: "Test Server",
    sourceId: "src-1",
    sim: "rf2",
    trackName: "Sebring",
    trackKey: "k-sebring",
    layoutName: "",
    trackNativeId: "",
    sessionType: 4,
    startedAtMs: START_MS,
    endedAtMs: START_MS + 480_000,
    updatedAtMs: START_MS + 480_000,
    sessionTime: 480,
    maxLaps: 5,
    lapDist: 6000,
    maxDurationSec: 0,
    numPlayers: 3,
    maxPlayers: 20,
    raining: 0,
    ambientTemp: 20,
    trackTemp: 30,
    serverIp: "",
    serverPort: 0,
    drivers: Object.values(DRIVERS).map((d, i) => ({
      id: d.id, name: d.name, vehicleName: d.vehicle, vehicleClass: "GT3", carNumber: i + 1, place: i + 1, startPosition: 3 - i,
      totalLaps: 5, pits: d.id === "3" ? 1 : 0, inPits: false, status: 1, bestLap: 0, lastLap: 0, bestSector1: 0, bestSector2: 0,
      lastSector1: 0, lastSector2: 0, curSector1: 0, curSector2: 0, timeBehindLeader: 0, lapsBehindLeader: 0, timeBehindNext: 0,
    })),
  };
}
