// stintra.timing.v1.TimingService and TeamMetadataService.
import { createHash } from "node:crypto";
import type { MessageInitShape } from "@bufbuild/protobuf";
import type { ConnectRouter, HandlerContext } from "@connectrpc/connect";
import type { TelemetrySchema } from "../../gen/stintra/ingest/v1/telemetry_pb.js";
import type { Scope } from "../../gen/stintra/scope/v1/scope_pb.js";
import { TeamMetadataService, TimingService, type ListSessionsRequest, type TeamMetadataSchema } from "../../gen/stintra/timing/v1/timing_pb.js";
import { driverResults, trackOutline } from "../analysis.js";
import type { Auth, Clock } from "../auth.js";
import type { CloudData } from "../data.js";
import type { SessionRecord, TracePoint } from "../records.js";
import { timestampToMs } from "../store.js";
import { inScope, invalid, notFound, paging, scopeOf, type ResolvedScope } from "./caller.js";
import { findLive, streamDriverLaps, streamPositions, streamSessions, streamTable, streamTelemetry } from "./live.js";
import { replayChunk } from "./replay.js";
import { driverLap, sampleMotion, sessionInScope, sessionSummary } from "./views.js";

const SORTS: Record<string, (s: SessionRecord) => number | string> = {
  started_at: (s) => s.startedAtMs,
  track_name: (s) => s.trackName.toLowerCase(),
  server_name: (s) => s.serverName.toLowerCase(),
  driver_count: (s) => s.drivers.length,
};

function filterSessions(data: CloudData, scope: ResolvedScope, req: ListSessionsRequest): SessionRecord[] {
  const after = timestampToMs(req.startedAfter);
  const before = timestampToMs(req.startedBefore);
  const search = req.search?.trim().toLowerCase() ?? "";
  const types = new Set(req.sessionTypes);
  return [...data.sessions.values()].filter(
    (s) =>
      inScope(scope, s) &&
      (req.trackName === undefined || req.trackName === "" || s.trackName.toLowerCase() === req.trackName.toLowerCase()) &&
      (types.size === 0 || types.has(s.sessionType)) &&
      (after === null || s.startedAtMs >= after) &&
      (before === null || s.startedAtMs < before) &&
      (search === "" || [s.serverName, s.trackName, ...s.drivers.map((d) => d.name)].some((t) => t.toLowerCase().includes(search))),
  );
}

function listSessions(data: CloudData, scope: ResolvedScope, req: ListSessionsRequest) {
  const { limit, offset } = paging(req.limit, req.offset);
  const sortBy = req.sortBy === "" ? "started_at" : req.sortBy;
  const key = SORTS[sortBy];
  if (!key) throw invalid(`cannot sort by "${req.sortBy}" (one of ${Object.keys(SORTS).join(", ")})`);
  // No sort given: newest first.
  const desc = req.sortBy === "" ? true : req.sortDesc;
  const rows = filterSessions(data, scope, req).sort((a, b) => {
    const [x, y] = [key(a), key(b)];
    const c = x < y ? -1 : x > y ? 1 : 0;
    return desc ? -c : c;
  });
  return { sessions: rows.slice(offset, offset + limit).map((s) => sessionSummary(s, data.lapsOf(s.id))), total: rows.length };
}

// Stored samples as ingest `Telemetry`, averaged into buckets when asked.
function telemetryChunk(points: readonly TracePoint[], fromMs: number, toMs: number, bucketMs: number, drivers: ReadonlySet<string>) {
  const picked = points.filter((p) => p.tMs >= fromMs && p.tMs < toMs && (drivers.size === 0 || drivers.has(p.driverId)));
  const kept = new Map<string, TracePoint>();
  for (const p of picked) {
    const bucket = bucketMs > 0 ? Math.floor(p.tMs / bucketMs) : p.tMs;
    const key = `${p.driverId}:${bucket}`;
    if (!kept.has(key)) kept.set(key, p);
  }
  return [...kept.values()].map((p): MessageInitShape<typeof TelemetrySchema> => ({ ...sampleMotion(p), clutch: p.clutch }));
}

// The session a request names by id, or else the one running on its server and source.
function namedOrLive(data: CloudData, scope: ResolvedScope, req: { sessionId: string; serverName: string; sourceId: string }): SessionRecord {
  const s = req.sessionId !== "" ? sessionInScope(data, scope, req.sessionId) : findLive(data, scope, req.serverName, req.sourceId);
  if (!s) throw notFound(`no running session on "${req.serverName}"`);
  return s;
}

type TeamInit = MessageInitShape<typeof TeamMetadataSchema>;
const GLOBAL_SCOPE = { kind: { case: "global" as const, value: {} } };

const TEAMS: TeamInit[] = [
  { id: "team-apex", name: "Apex Motorsport", series: "GT3", priority: 10, keywords: ["apex"], primaryColor: "#d62828", secondaryColor: "#ffffff" },
  { id: "team-bluewave", name: "Bluewave Racing", series: "GT3", priority: 5, keywords: ["bluewave", "blue wave"], primaryColor: "#1d4ed8", secondaryColor: "#facc15" },
  { id: "team-verde", name: "Scuderia Verde", series: "LMP2", priority: 1, keywords: ["verde"], primaryColor: "#15803d", secondaryColor: "#f8fafc" },
];
const CLUB_OVERRIDES: TeamInit[] = [
  { id: "team-apex", scope: { kind: { case: "orgId", value: "org-dev-club" } }, name: "Apex (Dev Club livery)", series: "GT3", priority: 20, keywords: ["apex"], primaryColor: "#111827", secondaryColor: "#f97316", isOverride: true },
];

function teamMetadata(scope: ResolvedScope, ifVersion: string) {
  const overrides = scope.kind === "org" && scope.orgId === "org-dev-club" ? CLUB_OVERRIDES : [];
  const global = TEAMS.map((t) => ({ ...(t as Record<string, unknown>), scope: GLOBAL_SCOPE }) as TeamInit);
  const version = createHash("sha1").update(JSON.stringify([TEAMS, overrides])).digest("hex").slice(0, 12);
  if (ifVersion === version) return { version, unchanged: true };
  return { global, overrides, version, unchanged: false };
}

export function timingRoutes(auth: Auth, data: CloudData, clock: Clock) {
  const scoped = (scope: Scope | undefined, ctx: HandlerContext) => scopeOf(auth, scope, ctx);
  return (router: ConnectRouter) => {
    router.service(TimingService, {
      streamLiveSessions: (req, ctx) => streamSessions(data, scoped(req.scope, ctx), ctx),
      streamLiveTable: (req, ctx) => streamTable(data, scoped(req.scope, ctx), req.server, req.sourceId, clock, ctx),
      streamLivePositions: (req, ctx) => streamPositions(data, scoped(req.scope, ctx), req.serverName, req.sourceId, clock, ctx),
      streamLiveTelemetry: (req, ctx) => streamTelemetry(data, scoped(req.scope, ctx), req.serverName, req.sourceId, req.driverIds, ctx),
      streamDriverLaps(req, ctx) {
        const scope = scoped(req.scope, ctx);
        if (req.sessionId !== "") sessionInScope(data, scope, req.sessionId);
        const session = () => (req.sessionId !== "" ? data.sessions.get(req.sessionId) : findLive(data, scope, req.serverName, req.sourceId));
        return streamDriverLaps(data, session, req.driverId.toString(), ctx);
      },
      getTrackMap(req, ctx) {
        const scope = scoped(req.scope, ctx);
        const laps = data.laps.filter((l) => inScope(scope, l) && (req.trackKey !== "" ? l.trackKey === req.trackKey : l.trackName === req.trackName));
        if (req.trackKey === "" && req.trackName === "") throw invalid("track_key or track_name is required");
        const outline = trackOutline(laps, (sessionId, driverId, lapNumber) => data.lapTrace(sessionId, driverId, lapNumber));
        if (!outline) throw notFound(`no track map for "${req.trackKey || req.trackName}"`);
        const session = data.sessions.get(outline.lap.sessionId);
        return {
          trackKey: outline.lap.trackKey,
          trackName: outline.lap.trackName,
          layoutName: session?.layoutName ?? "",
          lengthM: outline.lengthM,
          version: 1,
          xs: outline.xs,
          zs: outline.zs,
          progress: outline.progress,
          sectorCount: 3,
          sourceDriverId: BigInt(outline.lap.driverId),
          sourceLapNumber: outline.lap.lapNumber,
          sourceLapTimeMs: outline.lap.lapTimeMs,
          builtAtMs: BigInt(Math.round(outline.lap.closedAtMs)),
          geometrySource: "telemetry",
        };
      },
      listSessions: (req, ctx) => listSessions(data, scoped(req.scope, ctx), req),
      getSession(req, ctx) {
        const s = sessionInScope(data, scoped(req.scope, ctx), req.sessionId);
        return { summary: sessionSummary(s, data.lapsOf(s.id)) };
      },
      getSessionDrivers(req, ctx) {
        const s = sessionInScope(data, scoped(req.scope, ctx), req.sessionId);
        return { drivers: driverResults(s, data.lapsOf(s.id)).map((r) => ({ ...r, driverId: BigInt(r.driverId) })) };
      },
      getSessionTelemetryChunk(req, ctx) {
        const s = namedOrLive(data, scoped(req.scope, ctx), req);
        const from = timestampToMs(req.startTime) ?? 0;
        const to = timestampToMs(req.endTime) ?? Number.MAX_SAFE_INTEGER;
        if (to < from) throw invalid("end_time is before start_time");
        const drivers = new Set(req.driverIds.map(String));
        return { samples: telemetryChunk(data.telemetryWindow(s.id, from, to, drivers), from, to, req.bucketMs, drivers) };
      },
      getDriverLaps(req, ctx) {
        const s = namedOrLive(data, scoped(req.scope, ctx), req);
        const id = req.driverId.toString();
        return { laps: data.lapsOf(s.id).filter((l) => l.driverId === id).map(driverLap) };
      },
      getSessionReplayChunk(req, ctx) {
        const s = sessionInScope(data, scoped(req.scope, ctx), req.sessionId);
        if (!Number.isFinite(req.chunkStartSec) || req.chunkStartSec < 0) throw invalid("chunk_start_sec must not be negative");
        const window = (fromMs: number, toMs: number) => data.telemetryWindow(s.id, fromMs, toMs);
        return replayChunk(s, data.lapsOf(s.id), { window, lap: (sessionId, driverId, lapNumber) => data.lapTrace(sessionId, driverId, lapNumber) }, req.chunkStartSec);
      },
    });
    router.service(TeamMetadataService, {
      listTeamMetadata: (req, ctx) => teamMetadata(scoped(req.scope, ctx), req.ifVersion),
    });
  };
}
