// Replay in chunks of a minute: the table as it stood at the chunk's start, the timing events
// (completed laps) inside it, and each car's progress round the lap.
import type { MessageInitShape } from "@bufbuild/protobuf";
import type { GetSessionReplayChunkResponseSchema } from "../../gen/stintra/timing/v1/timing_pb.js";
import { isTimedLap, trackOutline, type LapTraces, type TrackOutline } from "../analysis.js";
import type { LapRecord, SessionRecord, TracePoint } from "../records.js";
import { liveSession } from "./views.js";

export const CHUNK_SEC = 60;
// Car positions in a chunk are kept at most once a second.
const POSITION_STEP_MS = 1000;

function nearestProgress(outline: TrackOutline, p: TracePoint): number {
  let best = 0;
  let bestDist = Infinity;
  for (let i = 0; i < outline.xs.length; i++) {
    const d = (outline.xs[i] - p.x) ** 2 + (outline.zs[i] - p.z) ** 2;
    if (d < bestDist) [best, bestDist] = [i, d];
  }
  return outline.progress[best];
}

function baseTable(laps: readonly LapRecord[], offsetOf: (l: LapRecord) => number, startSec: number) {
  const latest = new Map<string, { lap: LapRecord; best: number }>();
  for (const l of laps) {
    if (offsetOf(l) > startSec) continue;
    const prev = latest.get(l.driverId);
    const best = isTimedLap(l) && (!prev || !prev.best || l.lapTimeMs < prev.best) ? l.lapTimeMs : prev?.best ?? 0;
    if (!prev || l.lapNumber > prev.lap.lapNumber) latest.set(l.driverId, { lap: l, best });
    else prev.best = best;
  }
  return [...latest.values()]
    .sort((a, b) => a.lap.place - b.lap.place)
    .map(({ lap, best }) => ({
      driverId: BigInt(lap.driverId),
      driverName: lap.driverName,
      vehicleName: lap.vehicleName,
      position: lap.place,
      laps: Math.max(0, lap.lapNumber),
      lastLap: lap.lapTimeMs / 1000,
      bestLap: best / 1000,
    }));
}

// The session's stored telemetry: the samples of a time span, and those of a lap (for the outline).
export interface ReplayTelemetry {
  window: (fromMs: number, toMs: number) => readonly TracePoint[];
  lap: LapTraces;
}

export function replayChunk(s: SessionRecord, laps: readonly LapRecord[], telemetry: ReplayTelemetry, startSec: number): MessageInitShape<typeof GetSessionReplayChunkResponseSchema> {
  const endSec = startSec + CHUNK_SEC;
  const offsetOf = (l: LapRecord) => (l.closedAtMs - s.startedAtMs) / 1000;
  const ordered = [...laps].sort((a, b) => a.closedAtMs - b.closedAtMs);
  // Each event carries the driver's name and best so far: a driver's first lap may come after
  // the chunk's base table, which then does not list him.
  const best = new Map<string, number>();
  const events: { offsetSec: number; upsert: Record<string, unknown> }[] = [];
  for (const l of ordered) {
    if (isTimedLap(l) && (!best.get(l.driverId) || l.lapTimeMs < best.get(l.driverId)!)) best.set(l.driverId, l.lapTimeMs);
    if (offsetOf(l) <= startSec || offsetOf(l) > endSec) continue;
    events.push({
      offsetSec: offsetOf(l),
      upsert: {
        driverId: BigInt(l.driverId),
        driverName: l.driverName,
        vehicleName: l.vehicleName,
        position: l.place,
        laps: Math.max(0, l.lapNumber),
        lastLap: l.lapTimeMs / 1000,
        bestLap: (best.get(l.driverId) ?? 0) / 1000,
        inPits: l.pitIn,
      },
    });
  }
  const outline = trackOutline(laps, telemetry.lap);
  // A millisecond wider each side: the offsets below decide.
  const points = telemetry.window(s.startedAtMs + startSec * 1000 - 1, s.startedAtMs + endSec * 1000 + 1);
  const tracks = new Map<string, { offsetSecs: number[]; progress: number[]; lastMs: number }>();
  for (const p of points) {
    const offset = (p.tMs - s.startedAtMs) / 1000;
    if (offset < startSec || offset >= endSec) continue;
    let t = tracks.get(p.driverId);
    if (!t) tracks.set(p.driverId, (t = { offsetSecs: [], progress: [], lastMs: -Infinity }));
    if (p.tMs - t.lastMs < POSITION_STEP_MS) continue;
    t.lastMs = p.tMs;
    t.offsetSecs.push(offset);
    t.progress.push(Math.max(0, p.lapNumber) + (outline ? nearestProgress(outline, p) : 0));
  }
  return {
    chunkStartSec: startSec,
    chunkEndSec: endSec,
    session: liveSession(s),
    base: { drivers: baseTable(ordered, offsetOf, startSec), sessionId: s.id },
    events,
    positions: [...tracks].map(([id, t]) => ({ driverId: BigInt(id), offsetSecs: t.offsetSecs, progress: t.progress })),
    trackKey: s.trackKey,
  };
}
