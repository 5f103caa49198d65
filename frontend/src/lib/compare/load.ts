import type { LapSummary, LapTelemetrySample } from '$gen/stintra/laps/v1/laps_pb';
import { bestSectors, spliceSectors, type LapPoint } from '$lib/compare';
import { pointsFromLapTelemetry, refToken, type LapRef } from './sources';

// A picked lap made ready to draw, whichever source it came from.

export interface ShownLap {
  token: string;
  label: string;
  detail: string;
  lapTimeMs: number;
  sectorsMs: number[];
  points: LapPoint[];
  trackKey: string;
  trackName: string;
}

export interface LoadDeps {
  summary(key: string): Promise<LapSummary>;
  telemetry(key: string): Promise<LapTelemetrySample[]>;
  /** A lap of the running session this window holds. */
  live(id: string): ShownLap | undefined;
}

const sectorsOf = (s: LapSummary) => [s.sector1Ms, s.sector2Ms, s.sector3Ms];

/**
 * Laps of the running session picked in this window, by their reference id: the native side
 * keeps only a short history, so a picked lap is held here for as long as the window lives.
 */
export const heldLiveLaps = new Map<string, ShownLap>();

export async function loadLap(ref: LapRef, deps: LoadDeps): Promise<ShownLap> {
  const token = refToken(ref);
  if (ref.kind === 'live') {
    const lap = deps.live(ref.id);
    if (!lap) throw new Error('This lap of the running session is no longer held by this window.');
    return lap;
  }
  if (ref.kind === 'lap') {
    const [s, samples] = await Promise.all([deps.summary(ref.key), deps.telemetry(ref.key)]);
    return {
      token,
      label: s.driverName,
      detail: `${s.vehicleName} · L${s.lapNumber}`,
      lapTimeMs: s.lapTimeMs,
      sectorsMs: sectorsOf(s),
      points: pointsFromLapTelemetry(samples),
      trackKey: s.trackKey,
      trackName: s.trackName,
    };
  }
  const unique = [...new Set(ref.keys)];
  const loaded = new Map(
    await Promise.all(unique.map(async (k) => [k, { s: await deps.summary(k), points: pointsFromLapTelemetry(await deps.telemetry(k)) }] as const)),
  );
  const parts = ref.keys.map((k) => loaded.get(k)!);
  const sectorsMs = parts.map((p, i) => sectorsOf(p.s)[i] ?? 0);
  const drivers = [...new Set(parts.map((p) => p.s.driverName))];
  return {
    token,
    label: `Theoretical best${drivers.length === 1 ? ` · ${drivers[0]}` : ''}`,
    detail: parts.map((p, i) => `S${i + 1} L${p.s.lapNumber}${drivers.length > 1 ? ` ${p.s.driverName}` : ''}`).join(' · '),
    lapTimeMs: sectorsMs.reduce((a, b) => a + b, 0),
    sectorsMs,
    points: spliceSectors(parts.map((p) => ({ points: p.points, sectorsMs: sectorsOf(p.s) }))),
    trackKey: parts[0].s.trackKey,
    trackName: parts[0].s.trackName,
  };
}

/** The theoretical best of a set of laps as a reference, or none when no lap has all sectors timed. */
export function theoreticalRef(laps: readonly LapSummary[]): { ref: LapRef; lapTimeMs: number } | null {
  const best = bestSectors(laps.map((l) => ({ key: l.lapKey, sectorsMs: sectorsOf(l), valid: l.valid && l.lapTimeMs > 0 })));
  return best ? { ref: { kind: 'best', keys: best.from }, lapTimeMs: best.lapTimeMs } : null;
}

/** "+0.123" / "−0.456" seconds from milliseconds; empty for none. */
export function signedSeconds(ms: number | null): string {
  if (ms === null) return '';
  if (ms === 0) return '0.000';
  return `${ms > 0 ? '+' : '−'}${(Math.abs(ms) / 1000).toFixed(3)}`;
}
