// Session analysis from completed laps: results, lap matrix, consistency, positions, battles,
// pit stops and track maps. Pure functions of stored records, so they are tested on small
// hand-made races.
import { groupBy } from "./group.js";
import type { LapRecord, SessionRecord, TracePoint } from "./records.js";

// Two cars this close at the line, on the same lap and in adjacent places, are fighting.
export const BATTLE_GAP_MS = 1000;
// ... for at least this many laps in a row.
export const BATTLE_MIN_LAPS = 2;

export interface DriverLaps {
  driverId: string;
  driverName: string;
  vehicleName: string;
  laps: LapRecord[];
}

// Laps by driver, each list in lap order; drivers in order of first appearance.
export function byDriver(laps: readonly LapRecord[]): DriverLaps[] {
  const out = new Map<string, DriverLaps>();
  for (const lap of laps) {
    let d = out.get(lap.driverId);
    if (!d) out.set(lap.driverId, (d = { driverId: lap.driverId, driverName: lap.driverName, vehicleName: lap.vehicleName, laps: [] }));
    d.laps.push(lap);
    d.driverName = lap.driverName || d.driverName;
  }
  for (const d of out.values()) d.laps.sort((a, b) => a.lapNumber - b.lapNumber);
  return [...out.values()];
}

// A lap whose time counts: valid and timed.
export function isTimedLap(l: LapRecord): boolean {
  return l.valid && l.lapTimeMs > 0;
}

// Laps that say something about pace: timed, valid, not through the pits.
export function racingLaps(laps: readonly LapRecord[]): LapRecord[] {
  return laps.filter((l) => isTimedLap(l) && !l.pitIn && !l.pitOut);
}

function minPositive(values: number[]): number {
  const v = values.filter((x) => x > 0);
  return v.length === 0 ? 0 : Math.min(...v);
}

function average(values: number[]): number {
  return values.length === 0 ? 0 : values.reduce((a, b) => a + b, 0) / values.length;
}

export function median(values: number[]): number {
  if (values.length === 0) return 0;
  const s = [...values].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 === 1 ? s[m] : (s[m - 1] + s[m]) / 2;
}

export function fastestLap(laps: readonly LapRecord[]): LapRecord | undefined {
  let best: LapRecord | undefined;
  for (const l of laps) if (isTimedLap(l) && (!best || l.lapTimeMs < best.lapTimeMs)) best = l;
  return best;
}

// Drivers in the session's list or with laps, whichever are more.
export function driverCount(session: SessionRecord, laps: readonly LapRecord[]): number {
  return Math.max(session.drivers.length, new Set(laps.map((l) => l.driverId)).size);
}

interface Bests {
  lapMs: number;
  s1Ms: number;
  s2Ms: number;
  s3Ms: number;
}

// One driver's best lap and sector times over the laps whose time counts; 0 where there is none.
function bestsOf(laps: readonly LapRecord[]): Bests {
  const timed = laps.filter(isTimedLap);
  const best = (f: (l: LapRecord) => number) => minPositive(timed.map(f));
  return { lapMs: best((l) => l.lapTimeMs), s1Ms: best((l) => l.sector1Ms), s2Ms: best((l) => l.sector2Ms), s3Ms: best((l) => l.sector3Ms) };
}

// Gaps at the line as the simulator measured them, when it did (a leader-relative gap on any
// lap); otherwise from when the laps were seen to close, which a sped-up or delayed source
// distorts.
export function reportsGaps(laps: readonly LapRecord[]): boolean {
  return laps.some((l) => l.gapToLeaderMs > 0);
}

export function lineGapMs(ahead: LapRecord, behind: LapRecord, reported: boolean): number {
  return reported ? behind.gapToLeaderMs - ahead.gapToLeaderMs : behind.closedAtMs - ahead.closedAtMs;
}

export interface DriverResult {
  driverId: string;
  driverName: string;
  vehicleName: string;
  finishPosition: number;
  lapsCompleted: number;
  bestLapMs?: number;
  bestS1Ms?: number;
  bestS2Ms?: number;
  bestS3Ms?: number;
  pitStops: number;
  gapToLeaderMs?: number;
  lapsBehindLeader: number;
  startPosition?: number;
}

// Final order: the simulator's own standings (its places, then its lap counts), which know
// what happened on track; the laps that happened to arrive order only the drivers the session
// gives no place (more laps first, then the earlier finish of the last lap). Lap counts are the
// simulator's too, where it reports more than arrived.
export function driverResults(session: SessionRecord, laps: readonly LapRecord[]): DriverResult[] {
  const drivers = byDriver(laps);
  const known = new Set(drivers.map((d) => d.driverId));
  for (const d of session.drivers) if (!known.has(d.id)) drivers.push({ driverId: d.id, driverName: d.name, vehicleName: d.vehicleName, laps: [] });
  const last = (d: DriverLaps) => d.laps[d.laps.length - 1];
  const info = (id: string) => session.drivers.find((d) => d.id === id);
  const place = (id: string) => info(id)?.place || Number.MAX_SAFE_INTEGER;
  const completed = (d: DriverLaps) => Math.max(d.laps.length, info(d.driverId)?.totalLaps ?? 0);
  drivers.sort(
    (a, b) =>
      place(a.driverId) - place(b.driverId) ||
      completed(b) - completed(a) ||
      (last(a)?.closedAtMs ?? 0) - (last(b)?.closedAtMs ?? 0),
  );
  const leader = drivers[0];
  const reported = reportsGaps(laps);
  return drivers.map((d, i) => {
    const best = bestsOf(d.laps);
    const driver = info(d.driverId);
    const sameLaps = leader && completed(d) === completed(leader) && d.laps.length > 0 && leader.laps.length > 0;
    return {
      driverId: d.driverId,
      driverName: d.driverName || driver?.name || "",
      vehicleName: d.vehicleName || driver?.vehicleName || "",
      finishPosition: i + 1,
      lapsCompleted: completed(d),
      bestLapMs: best.lapMs || undefined,
      bestS1Ms: best.s1Ms || undefined,
      bestS2Ms: best.s2Ms || undefined,
      bestS3Ms: best.s3Ms || undefined,
      pitStops: d.laps.filter((l) => l.pitIn).length,
      gapToLeaderMs: sameLaps ? lineGapMs(last(leader), last(d), reported) : undefined,
      lapsBehindLeader: leader ? Math.max(0, completed(leader) - completed(d)) : 0,
      startPosition: driver?.startPosition || undefined,
    };
  });
}

export function sessionOverview(session: SessionRecord, laps: readonly LapRecord[]) {
  const best = fastestLap(laps);
  return {
    sessionId: session.id,
    trackName: session.trackName,
    driverCount: driverCount(session, laps),
    totalLapCount: laps.length,
    validLapCount: laps.filter((l) => l.valid).length,
    fastestLapMs: best?.lapTimeMs ?? 0,
    fastestDriver: best?.driverName ?? "",
    avgAmbientTemp: laps.length ? average(laps.map((l) => l.ambientTemp)) : session.ambientTemp,
    avgTrackTemp: laps.length ? average(laps.map((l) => l.trackTemp)) : session.trackTemp,
  };
}

export function lapMatrix(laps: readonly LapRecord[]) {
  const drivers = byDriver(laps).map((d) => {
    const { lapMs, s1Ms, s2Ms, s3Ms } = bestsOf(d.laps);
    return {
      driverId: d.driverId,
      driverName: d.driverName,
      vehicleName: d.vehicleName,
      personalBestMs: lapMs,
      bestSector1Ms: s1Ms,
      bestSector2Ms: s2Ms,
      bestSector3Ms: s3Ms,
      theoreticalBestMs: s1Ms && s2Ms && s3Ms ? s1Ms + s2Ms + s3Ms : 0,
      laps: d.laps,
    };
  });
  return {
    sessionBestMs: minPositive(drivers.map((d) => d.personalBestMs)),
    sessionBestSector1Ms: minPositive(drivers.map((d) => d.bestSector1Ms)),
    sessionBestSector2Ms: minPositive(drivers.map((d) => d.bestSector2Ms)),
    sessionBestSector3Ms: minPositive(drivers.map((d) => d.bestSector3Ms)),
    drivers,
  };
}

// Spread of the racing laps (population standard deviation) and the average of the best five
// and best ten; an average needs that many laps and is 0 otherwise.
export function consistency(laps: readonly LapRecord[]) {
  return byDriver(laps).map((d) => {
    const times = racingLaps(d.laps).map((l) => l.lapTimeMs);
    const mean = average(times);
    const std = times.length ? Math.sqrt(average(times.map((t) => (t - mean) ** 2))) : 0;
    const sorted = [...times].sort((a, b) => a - b);
    const bestAvg = (n: number) => (sorted.length >= n ? Math.round(average(sorted.slice(0, n))) : 0);
    return { driverId: d.driverId, driverName: d.driverName, lapCount: times.length, stdDevMs: Math.round(std), best5AvgMs: bestAvg(5), best10AvgMs: bestAvg(10) };
  });
}

export function positionHistory(laps: readonly LapRecord[]) {
  const drivers = byDriver(laps).map((d) => ({
    driverId: d.driverId,
    driverName: d.driverName,
    laps: d.laps.map((l) => ({ lapNumber: l.lapNumber, position: l.place, gapToLeaderMs: l.gapToLeaderMs, pitIn: l.pitIn })),
  }));
  return { available: laps.some((l) => l.place > 0), drivers };
}

export interface Battle {
  driverAId: string;
  driverAName: string;
  driverBId: string;
  driverBName: string;
  lapStart: number;
  lapEnd: number;
  minGapMs: number;
}

// Pairs in adjacent places at the end of the same lap within BATTLE_GAP_MS of each other, for
// BATTLE_MIN_LAPS or more laps in a row. Driver A is the one ahead when the battle starts.
export function battles(laps: readonly LapRecord[], gapMs = BATTLE_GAP_MS, minLaps = BATTLE_MIN_LAPS): Battle[] {
  const byLap = groupBy(laps.filter((l) => l.place > 0), (l) => l.lapNumber);
  const reported = reportsGaps(laps);
  const runs = new Map<string, Battle>();
  const out: Battle[] = [];
  const close = (key: string) => {
    const run = runs.get(key)!;
    runs.delete(key);
    if (run.lapEnd - run.lapStart + 1 >= minLaps) out.push(run);
  };
  for (const lapNumber of [...byLap.keys()].sort((a, b) => a - b)) {
    const ordered = byLap.get(lapNumber)!.sort((a, b) => a.place - b.place);
    const seen = new Set<string>();
    for (let i = 1; i < ordered.length; i++) {
      const [a, b] = [ordered[i - 1], ordered[i]];
      const gap = lineGapMs(a, b, reported);
      if (b.place !== a.place + 1 || gap > gapMs) continue;
      const key = [a.driverId, b.driverId].sort().join("|");
      seen.add(key);
      const run = runs.get(key);
      if (run && run.lapEnd === lapNumber - 1) {
        run.lapEnd = lapNumber;
        run.minGapMs = Math.min(run.minGapMs, gap);
      } else {
        if (run) close(key);
        runs.set(key, { driverAId: a.driverId, driverAName: a.driverName, driverBId: b.driverId, driverBName: b.driverName, lapStart: lapNumber, lapEnd: lapNumber, minGapMs: gap });
      }
    }
    for (const key of [...runs.keys()]) if (!seen.has(key)) close(key);
  }
  for (const key of [...runs.keys()]) close(key);
  return out.sort((x, y) => x.lapStart - y.lapStart);
}

export interface PitStop {
  driverId: string;
  driverName: string;
  lap: number;
  stationaryMs: number;
  positionBefore: number;
  positionAfter: number;
  timeLostMs: number;
}

// A stop is a lap that ended in the pits. Time lost: the in and out laps against two of the
// driver's typical (median racing) laps. Stationary time comes from the stored telemetry: the
// time spent in the pit lane below 1 m/s.
const traceKey = (sessionId: string, driverId: string, lapNumber: number) => `${sessionId}\u0000${driverId}\u0000${lapNumber}`;

// One driver's stored samples of one lap.
export type LapTraces = (sessionId: string, driverId: string, lapNumber: number) => readonly TracePoint[];

// Lap traces out of a list of samples.
export function lapTraces(points: readonly TracePoint[]): LapTraces {
  const traces = groupBy(points, (p) => traceKey(p.sessionId, p.driverId, p.lapNumber));
  return (sessionId, driverId, lapNumber) => traces.get(traceKey(sessionId, driverId, lapNumber)) ?? [];
}

const tracesOf = (points: readonly TracePoint[] | LapTraces): LapTraces => (typeof points === "function" ? points : lapTraces(points));

export function pitStops(laps: readonly LapRecord[], points: readonly TracePoint[] | LapTraces = []): PitStop[] {
  const traces = tracesOf(points);
  const out: PitStop[] = [];
  for (const d of byDriver(laps)) {
    const typical = median(racingLaps(d.laps).map((l) => l.lapTimeMs));
    d.laps.forEach((lap, i) => {
      if (!lap.pitIn) return;
      const before = d.laps[i - 1];
      const after = d.laps[i + 1];
      const lost = typical > 0 && after ? lap.lapTimeMs + after.lapTimeMs - 2 * typical : 0;
      out.push({
        driverId: d.driverId,
        driverName: d.driverName,
        lap: lap.lapNumber,
        stationaryMs: stationaryMs(traces, lap, d.driverId),
        positionBefore: before?.place ?? lap.place,
        positionAfter: after?.place ?? lap.place,
        timeLostMs: Math.round(lost),
      });
    });
  }
  return out;
}

// Over the in lap and the out lap; the last sample of the lap before counts as the one before
// the first.
function stationaryMs(traces: LapTraces, lap: LapRecord, driverId: string): number {
  let total = 0;
  let prev = traces(lap.sessionId, driverId, lap.lapNumber - 1).at(-1);
  for (const p of [...traces(lap.sessionId, driverId, lap.lapNumber), ...traces(lap.sessionId, driverId, lap.lapNumber + 1)]) {
    if (prev && p.inPitLane && p.speed < 1 && prev.speed < 1) total += p.tMs - prev.tMs;
    prev = p;
  }
  return Math.round(total);
}

export interface TrackOutline {
  xs: number[];
  zs: number[];
  progress: number[];
  lengthM: number;
  lap: LapRecord;
}

// The outline of the track from the positions of one driver's fastest valid lap that has
// telemetry; progress is the distance along it from 0 to 1.
export function trackOutline(laps: readonly LapRecord[], points: readonly TracePoint[] | LapTraces): TrackOutline | undefined {
  const candidates = laps.filter(isTimedLap).sort((a, b) => a.lapTimeMs - b.lapTimeMs);
  if (candidates.length === 0) return undefined;
  const traces = tracesOf(points);
  for (const lap of candidates) {
    const trace = traces(lap.sessionId, lap.driverId, lap.lapNumber);
    if (trace.length < 10) continue;
    const dist = [0];
    for (let i = 1; i < trace.length; i++) dist.push(dist[i - 1] + Math.hypot(trace[i].x - trace[i - 1].x, trace[i].z - trace[i - 1].z));
    const length = dist[dist.length - 1];
    if (length <= 0) continue;
    return { xs: trace.map((p) => p.x), zs: trace.map((p) => p.z), progress: dist.map((d) => d / length), lengthM: length, lap };
  }
  return undefined;
}
