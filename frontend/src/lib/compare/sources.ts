import { timestampMs } from '@bufbuild/protobuf/wkt';
import type { LapTelemetrySample } from '$gen/stintra/laps/v1/laps_pb';
import type { LiveTelemetrySample } from '$gen/stintra/timing/v1/live_pb';
import { cleanTrace, kChannels, type LapPoint } from '$lib/compare';

// Where the laps of a comparison come from, how they are named in the page's address and in a
// saved comparison, and how each source's samples become lap points.

export const kMaxLaps = 4;

/** A lap of the cloud, a theoretical best made of the best sectors of cloud laps, or a lap of the running session held by the page. */
export type LapRef = { kind: 'lap'; key: string } | { kind: 'best'; keys: string[] } | { kind: 'live'; id: string };

const kBest = 'best:';
const kLive = 'live:';

export function refToken(r: LapRef): string {
  if (r.kind === 'best') return kBest + r.keys.map(encodeURIComponent).join(',');
  if (r.kind === 'live') return kLive + r.id;
  return r.key;
}

export function parseToken(token: string): LapRef | null {
  const t = token.trim();
  if (t === '') return null;
  if (t.startsWith(kBest)) {
    const keys = t.slice(kBest.length).split(',').map(decodeURIComponent).filter((k) => k !== '');
    return keys.length ? { kind: 'best', keys } : null;
  }
  if (t.startsWith(kLive)) return t.length > kLive.length ? { kind: 'live', id: t.slice(kLive.length) } : null;
  return { kind: 'lap', key: t };
}

/** The cloud laps a reference needs. */
export const cloudKeys = (r: LapRef): string[] => (r.kind === 'lap' ? [r.key] : r.kind === 'best' ? r.keys : []);

/** The laps an address names: "lap" parameters in order, else the older "a" and "b"; at most four, each once. */
export function refsFromQuery(q: URLSearchParams): LapRef[] {
  const tokens = q.getAll('lap');
  if (tokens.length === 0) for (const k of ['a', 'b']) if (q.get(k)) tokens.push(q.get(k)!);
  return uniqueRefs(tokens.map(parseToken).filter((r): r is LapRef => r !== null));
}

function uniqueRefs(refs: LapRef[]): LapRef[] {
  const seen = new Set<string>();
  return refs.filter((r) => !seen.has(refToken(r)) && seen.add(refToken(r)) !== undefined).slice(0, kMaxLaps);
}

export function queryFromRefs(refs: readonly LapRef[], trackKey: string): string {
  const q = new URLSearchParams();
  for (const r of refs) q.append('lap', refToken(r));
  if (trackKey) q.set('track', trackKey);
  return q.toString();
}

/** What a chart row shows: delta-time, then the channels. */
export const kOverlays = ['delta', ...kChannels] as const;
export type Overlay = (typeof kOverlays)[number];

const kLapOverlay = 'lap:';

export interface SavedShape {
  lapAKey: string;
  lapBKey: string;
  overlays: string[];
}

/**
 * A comparison as the cloud keeps it. The cloud holds two lap keys; all laps (up to four, a
 * theoretical best among them) go in order into the overlays as "lap:" entries besides the
 * shown channels, and the two keys are the first cloud laps named. Laps of the running session
 * live only in this window and are not saved.
 */
export function toSaved(refs: readonly LapRef[], overlays: readonly Overlay[]): SavedShape | null {
  const kept = refs.filter((r) => r.kind !== 'live');
  const keys = kept.flatMap(cloudKeys);
  if (keys.length === 0) return null;
  return {
    lapAKey: keys[0],
    lapBKey: keys.find((k) => k !== keys[0]) ?? keys[0],
    overlays: [...overlays, ...kept.map((r) => kLapOverlay + refToken(r))],
  };
}

export function fromSaved(c: SavedShape): { refs: LapRef[]; overlays: Overlay[] } {
  const laps = c.overlays.filter((o) => o.startsWith(kLapOverlay)).map((o) => parseToken(o.slice(kLapOverlay.length)));
  const refs = laps.length
    ? laps.filter((r): r is LapRef => r !== null)
    : [c.lapAKey, c.lapBKey].filter((k) => k !== '').map((key): LapRef => ({ kind: 'lap', key }));
  const shown = c.overlays.filter((o): o is Overlay => (kOverlays as readonly string[]).includes(o));
  return { refs: uniqueRefs(refs), overlays: shown.length ? shown : [...kOverlays] };
}

const pct = (v: number) => Math.min(100, Math.max(0, v * 100));

/** A cloud lap's telemetry as lap points. */
export function pointsFromLapTelemetry(samples: readonly LapTelemetrySample[]): LapPoint[] {
  return cleanTrace(
    samples.map((s) => ({
      d: s.distanceM,
      t: s.tsOffsetMs,
      x: s.posX,
      z: s.posZ,
      speed: s.speedKmh,
      throttle: pct(s.throttle),
      brake: pct(s.brake),
      steering: Math.min(100, Math.max(-100, s.steering * 100)),
      gear: s.gear,
      rpm: s.engineRpm,
    })),
  );
}

export interface LiveLap {
  driverId: bigint;
  lapNumber: number;
  lapTimeMs: number;
  sectorsMs: number[];
  points: LapPoint[];
}

const sampleMs = (s: LiveTelemetrySample) => (s.time ? timestampMs(s.time) : NaN);

/**
 * The laps of the running session that the samples hold whole: a lap counts once the driver
 * has started the next one and its own start was seen (the lap before it is among the samples
 * too). Its clock starts at its first sample, its lap time runs to the next lap's first sample,
 * its distance is the path through its positions, and its sectors end where the sector number
 * changes (all three or none).
 */
export function cutLiveLaps(samples: readonly LiveTelemetrySample[]): LiveLap[] {
  const byDriver = new Map<bigint, LiveTelemetrySample[]>();
  for (const s of samples) {
    if (!Number.isFinite(sampleMs(s))) continue;
    const list = byDriver.get(s.driverId) ?? [];
    list.push(s);
    byDriver.set(s.driverId, list);
  }
  const out: LiveLap[] = [];
  for (const [driverId, list] of byDriver) {
    list.sort((a, b) => sampleMs(a) - sampleMs(b));
    const laps = new Map<number, LiveTelemetrySample[]>();
    for (const s of list) {
      const lap = laps.get(s.lapNumber) ?? [];
      lap.push(s);
      laps.set(s.lapNumber, lap);
    }
    for (const [n, lap] of laps) {
      const next = laps.get(n + 1);
      if (!next || !laps.has(n - 1) || lap.length < 2) continue;
      const t0 = sampleMs(lap[0]);
      let d = 0;
      const points: LapPoint[] = lap.map((s, i) => {
        const p = s.position;
        const prev = lap[i - 1]?.position;
        if (p && prev) d += Math.hypot(p.x - prev.x, p.z - prev.z);
        const v = s.localVelocity;
        return {
          d,
          t: sampleMs(s) - t0,
          x: p?.x ?? 0,
          z: p?.z ?? 0,
          speed: v ? Math.hypot(v.x, v.y, v.z) * 3.6 : 0,
          throttle: pct(s.throttle),
          brake: pct(s.brake),
          steering: Math.min(100, Math.max(-100, s.steering * 100)),
          gear: s.gear,
          rpm: s.engineRpm,
        };
      });
      const lapTimeMs = Math.round(sampleMs(next[0]) - t0);
      const ends: number[] = [];
      for (let i = 1; i < lap.length; i++) if (lap[i].currentSector !== lap[i - 1].currentSector) ends.push(sampleMs(lap[i]) - t0);
      const cuts = [0, ...ends, lapTimeMs];
      const sectorsMs = ends.length === 2 ? cuts.slice(1).map((c, i) => Math.round(c - cuts[i])) : [];
      out.push({ driverId, lapNumber: n, lapTimeMs, sectorsMs, points: cleanTrace(points) });
    }
  }
  return out.sort((a, b) => (a.driverId === b.driverId ? a.lapNumber - b.lapNumber : a.driverId < b.driverId ? -1 : 1));
}
