import type { LiveTable, LiveTableDriver } from '$gen/stintra/timing/v1/live_pb';

// Live timing with several classes on track: each car's place in its class, the best times of
// its class, a car of a faster class closing on it, cars of one class fighting within a second
// for laps on end, and what the table alone does not hold (recent pace, time spent in the pits),
// gathered from the table reads as they come.

/** A faster-class car this close behind (seconds on track) is shown to the slower car. */
export const kApproachSec = 3;
/** Consecutive cars of one class this close (s) for kBattleLaps laps are in a battle. */
export const kBattleSec = 1.0;
export const kBattleLaps = 2;
/** Recent pace is the mean of this many last laps. */
export const kPaceLaps = 5;

export interface ClassInfo {
  key: string;
  display: string;
  /** The class's best lap (s), 0 while none. */
  bestLap: number;
  cars: number;
}

export interface Bests {
  lap: number;
  s1: number;
  s2: number;
  s3: number;
}

export interface RowInfo {
  classKey: string;
  classPosition: number;
  /** The best times of the car's class. */
  best: Bests;
  /** The closest faster-class car behind on track, when within kApproachSec. */
  approaching?: { classDisplay: string; seconds: number };
  battle: boolean;
}

const classKeyOf = (d: LiveTableDriver) => d.classKey.trim();

/** The classes on track, the fastest first (by best lap; classes without one last). */
export function classesOf(drivers: LiveTableDriver[]): ClassInfo[] {
  const byKey = new Map<string, ClassInfo>();
  for (const d of drivers) {
    const key = classKeyOf(d);
    const c = byKey.get(key) ?? { key, display: d.classDisplay.trim() || key || 'Unclassified', bestLap: 0, cars: 0 };
    c.cars++;
    if (d.bestLap > 0 && (c.bestLap === 0 || d.bestLap < c.bestLap)) c.bestLap = d.bestLap;
    byKey.set(key, c);
  }
  return [...byKey.values()].sort((x, y) => (x.bestLap || Infinity) - (y.bestLap || Infinity) || x.display.localeCompare(y.display));
}

function bestsOf(drivers: LiveTableDriver[]): Bests {
  const min = (f: (d: LiveTableDriver) => number) => Math.min(...drivers.map(f).filter((v) => v > 0), Infinity);
  return { lap: min((d) => d.bestLap), s1: min((d) => d.bestSector1), s2: min((d) => d.bestSector2), s3: min((d) => d.bestSector3) };
}

const byPosition = (x: LiveTableDriver, y: LiveTableDriver) => (x.position || 999) - (y.position || 999);

/**
 * How far (s) `behind` trails `ahead` on track, from their time gaps to the leader: the leader
 * passes a point, `ahead` passes it gap(ahead) later, `behind` gap(behind) later, give or take
 * whole laps of `lapSec`.
 */
export function trailsBy(ahead: LiveTableDriver, behind: LiveTableDriver, lapSec: number): number {
  if (lapSec <= 0) return Infinity;
  return (((behind.gap - ahead.gap) % lapSec) + lapSec) % lapSec;
}

/** Class place, class bests and faster-class traffic of every car; battles from `history`. */
export function classView(drivers: LiveTableDriver[], history: TimingHistory): Map<bigint, RowInfo> {
  const classes = classesOf(drivers);
  const rank = new Map(classes.map((c, i) => [c.key, i]));
  const lapSec = Math.min(...classes.map((c) => c.bestLap).filter((v) => v > 0), Infinity);
  const out = new Map<bigint, RowInfo>();
  for (const c of classes) {
    const members = drivers.filter((d) => classKeyOf(d) === c.key).sort(byPosition);
    const best = bestsOf(members);
    members.forEach((d, i) => out.set(d.driverId, { classKey: c.key, classPosition: i + 1, best, battle: history.inBattle(d.driverId) }));
  }
  if (classes.length < 2 || !Number.isFinite(lapSec)) return out;
  for (const slow of drivers) {
    let closest: RowInfo['approaching'];
    const slowRank = rank.get(classKeyOf(slow)) ?? 0;
    for (const fast of drivers) {
      const fastRank = rank.get(classKeyOf(fast)) ?? 0;
      if (fastRank >= slowRank) continue;
      const seconds = trailsBy(slow, fast, lapSec);
      if (seconds > 0 && seconds <= kApproachSec && (!closest || seconds < closest.seconds)) closest = { classDisplay: classes[fastRank].display, seconds };
    }
    const info = out.get(slow.driverId);
    if (info && closest) info.approaching = closest;
  }
  return out;
}

interface PitState {
  sinceMs: number | null;
  totalMs: number;
}

/** What the table reads show over time: recent laps, pit time, how long cars have run close. */
export class TimingHistory {
  private sessionId = '';
  private readonly laps = new Map<bigint, { count: number; times: number[] }>();
  private readonly pits = new Map<bigint, PitState>();
  /** The lap count of the chasing car when it came within kBattleSec of the class car ahead. */
  private readonly closeSince = new Map<bigint, number>();
  private readonly battling = new Set<bigint>();

  update(table: LiveTable, nowMs: number): void {
    if (table.sessionId !== this.sessionId) {
      this.sessionId = table.sessionId;
      this.laps.clear();
      this.pits.clear();
      this.closeSince.clear();
    }
    for (const d of table.drivers) {
      this.noteLap(d);
      this.notePit(d, nowMs);
    }
    this.noteBattles(table.drivers);
  }

  /** The mean of the last kPaceLaps laps (s); 0 before the first. */
  pace(id: bigint): number {
    const t = this.laps.get(id)?.times ?? [];
    return t.length ? t.reduce((a, b) => a + b, 0) / t.length : 0;
  }

  /** Time spent in the pit lane so far (ms), a stop under way included. */
  pitMs(id: bigint, nowMs: number): number {
    const p = this.pits.get(id);
    return p ? p.totalMs + (p.sinceMs === null ? 0 : nowMs - p.sinceMs) : 0;
  }

  inBattle(id: bigint): boolean {
    return this.battling.has(id);
  }

  private noteLap(d: LiveTableDriver): void {
    const l = this.laps.get(d.driverId);
    if (!l) {
      // Laps done before the page looked are not known one by one.
      this.laps.set(d.driverId, { count: d.laps, times: [] });
      return;
    }
    if (d.laps <= l.count) return;
    l.count = d.laps;
    if (d.lastLap > 0) l.times = [...l.times, d.lastLap].slice(-kPaceLaps);
  }

  private notePit(d: LiveTableDriver, nowMs: number): void {
    const p = this.pits.get(d.driverId) ?? { sinceMs: null, totalMs: 0 };
    if (d.inPits && p.sinceMs === null) p.sinceMs = nowMs;
    if (!d.inPits && p.sinceMs !== null) {
      p.totalMs += nowMs - p.sinceMs;
      p.sinceMs = null;
    }
    this.pits.set(d.driverId, p);
  }

  private noteBattles(drivers: LiveTableDriver[]): void {
    this.battling.clear();
    const byClass = new Map<string, LiveTableDriver[]>();
    for (const d of [...drivers].sort(byPosition)) byClass.set(classKeyOf(d), [...(byClass.get(classKeyOf(d)) ?? []), d]);
    for (const members of byClass.values()) {
      for (let i = 1; i < members.length; i++) {
        const [ahead, chaser] = [members[i - 1], members[i]];
        const close = chaser.gapLaps === ahead.gapLaps && chaser.gap - ahead.gap <= kBattleSec;
        if (!close) {
          this.closeSince.delete(chaser.driverId);
          continue;
        }
        const since = this.closeSince.get(chaser.driverId) ?? chaser.laps;
        this.closeSince.set(chaser.driverId, since);
        if (chaser.laps - since >= kBattleLaps) this.battling.add(chaser.driverId).add(ahead.driverId);
      }
    }
  }
}
