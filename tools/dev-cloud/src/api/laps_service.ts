// stintra.laps.v1.LapService: tracks with laps, leaderboards, lap libraries, lap telemetry and
// saved comparisons.
import { randomBytes } from "node:crypto";
import type { MessageInitShape } from "@bufbuild/protobuf";
import { timestampFromMs } from "@bufbuild/protobuf/wkt";
import type { ConnectRouter, HandlerContext } from "@connectrpc/connect";
import {
  LapService,
  RankMode,
  type LapTelemetrySampleSchema,
  type LeaderboardEntrySchema,
  type ListLeaderboardRequest,
  type ListTrackLapLibraryRequest,
  type StintGroupSchema,
} from "../../gen/stintra/laps/v1/laps_pb.js";
import type { Scope } from "../../gen/stintra/scope/v1/scope_pb.js";
import { isTimedLap } from "../analysis.js";
import { type Auth, type Clock, membership } from "../auth.js";
import type { CloudData } from "../data.js";
import { groupBy } from "../group.js";
import { classKey, vehicleKey, type ComparisonRecord, type LapRecord, type TracePoint } from "../records.js";
import { callerOf, inScope, invalid, notFound, pageLimit, paging, scopeOf, type ResolvedScope } from "./caller.js";
import { conditions, lapInScope, lapSessionType, lapSummary } from "./views.js";

const DAY_MS = 24 * 3600 * 1000;

function lapsInScope(data: CloudData, scope: ResolvedScope, trackKey?: string): LapRecord[] {
  return data.laps.filter((l) => inScope(scope, l) && (trackKey === undefined || l.trackKey === trackKey));
}

function listTracks(data: CloudData, scope: ResolvedScope) {
  const byTrack = groupBy(lapsInScope(data, scope), (l) => l.trackKey);
  return [...byTrack].map(([key, laps]) => {
    const valid = laps.filter(isTimedLap).sort((a, b) => a.lapTimeMs - b.lapTimeMs);
    return {
      trackKey: key,
      trackName: laps[0].trackName,
      lapCount: laps.length,
      driverCount: new Set(laps.map((l) => l.driverId)).size,
      bestLapMs: valid[0]?.lapTimeMs ?? 0,
      bestDriver: valid[0]?.driverName ?? "",
      lastLapAt: timestampFromMs(Math.max(...laps.map((l) => l.closedAtMs))),
    };
  });
}

function leaderboard(data: CloudData, scope: ResolvedScope, req: ListLeaderboardRequest, clock: Clock) {
  if (req.trackKey === "") throw invalid("track_key is required");
  const since = req.rankMode === RankMode.LAST_30_DAYS ? clock.nowMs() - 30 * DAY_MS : -Infinity;
  let laps = lapsInScope(data, scope, req.trackKey).filter(
    (l) =>
      isTimedLap(l) &&
      l.closedAtMs >= since &&
      (!req.hasConditions || conditions(l.raining) === req.conditions) &&
      (req.classKey === "" || classKey(l.vehicleClass) === req.classKey) &&
      (req.vehicleKey === "" || vehicleKey(l.vehicleName) === req.vehicleKey),
  );
  laps.sort((a, b) => a.lapTimeMs - b.lapTimeMs || a.closedAtMs - b.closedAtMs);
  if (req.rankMode !== RankMode.ALL_LAPS) {
    const seen = new Set<string>();
    laps = laps.filter((l) => !seen.has(l.driverId) && seen.add(l.driverId) !== undefined);
  }
  const pageSize = pageLimit(req.pageSize);
  let page = req.page;
  // Asked for a driver: the page that holds the driver's entry.
  if (req.driverId !== 0n) {
    const at = laps.findIndex((l) => l.driverId === req.driverId.toString());
    if (at >= 0) page = Math.floor(at / pageSize);
  }
  const leader = laps[0]?.lapTimeMs ?? 0;
  // An entry carries the lap summary's fields of the same names.
  const entries = laps.slice(page * pageSize, (page + 1) * pageSize).map(
    (l, i) =>
      ({
        ...(lapSummary(l) as Record<string, unknown>),
        position: page * pageSize + i + 1,
        gapToLeaderMs: l.lapTimeMs - leader,
      }) as MessageInitShape<typeof LeaderboardEntrySchema>,
  );
  const trackName = data.laps.find((l) => l.trackKey === req.trackKey)?.trackName ?? "";
  return { entries, total: laps.length, trackKey: req.trackKey, trackName };
}

// Stints split at pit stops; sessions newest first.
function lapLibrary(data: CloudData, scope: ResolvedScope, req: ListTrackLapLibraryRequest) {
  const { limit, offset } = paging(req.limit, req.offset, 20, 200);
  const types = new Set(req.types);
  const conds = new Set(req.conditions);
  const laps = lapsInScope(data, scope, req.trackKey).filter(
    (l) =>
      (req.driverId === 0n || l.driverId === req.driverId.toString()) &&
      (req.includeInvalid || l.valid) &&
      (conds.size === 0 || conds.has(conditions(l.raining))) &&
      (req.classKey === "" || classKey(l.vehicleClass) === req.classKey) &&
      (req.vehicleKey === "" || vehicleKey(l.vehicleName) === req.vehicleKey),
  );
  const typed = (l: LapRecord) => {
    const s = data.sessions.get(l.sessionId);
    return s !== undefined && (types.size === 0 || types.has(lapSessionType(s.sessionType)));
  };
  const bySession = groupBy(laps.filter(typed), (l) => l.sessionId);
  const groups = [...bySession].map(([id, list]) => ({ session: data.sessions.get(id)!, laps: list.sort((a, b) => a.driverId.localeCompare(b.driverId) || a.lapNumber - b.lapNumber) }));
  groups.sort((a, b) => b.session.startedAtMs - a.session.startedAtMs);
  return {
    sessions: groups.slice(offset, offset + limit).map(({ session, laps: list }) => ({
      sessionId: session.id,
      type: lapSessionType(session.sessionType),
      startedAt: timestampFromMs(session.startedAtMs),
      sessionName: session.serverName,
      lapCount: list.length,
      stints: stints(list),
    })),
    totalSessions: groups.length,
  };
}

function stints(laps: readonly LapRecord[]): MessageInitShape<typeof StintGroupSchema>[] {
  const out: MessageInitShape<typeof StintGroupSchema>[] = [];
  let current: LapRecord[] = [];
  const flush = () => {
    if (current.length === 0) return;
    out.push({ stintIndex: out.length, compoundFront: current[0].compoundFront, compoundRear: current[0].compoundRear, fuelLStart: current[0].fuelStartL, laps: current.map(lapSummary) });
    current = [];
  };
  let driver = "";
  for (const l of laps) {
    if (l.driverId !== driver) flush();
    driver = l.driverId;
    current.push(l);
    if (l.pitIn) flush();
  }
  flush();
  return out;
}

function lapTelemetry(lap: LapRecord, points: readonly TracePoint[], bucketMs: number): MessageInitShape<typeof LapTelemetrySampleSchema>[] {
  const trace = points.filter((p) => p.driverId === lap.driverId && p.lapNumber === lap.lapNumber);
  const out: MessageInitShape<typeof LapTelemetrySampleSchema>[] = [];
  let distance = 0;
  let lastBucket = -1;
  trace.forEach((p, i) => {
    if (i > 0) distance += Math.hypot(p.x - trace[i - 1].x, p.z - trace[i - 1].z);
    const offset = Math.max(0, p.tMs - trace[0].tMs);
    const bucket = bucketMs > 0 ? Math.floor(offset / bucketMs) : i;
    if (bucket === lastBucket) return;
    lastBucket = bucket;
    out.push({
      sampleIndex: out.length,
      tsOffsetMs: Math.round(offset),
      distanceM: distance,
      posX: p.x,
      posY: p.y,
      posZ: p.z,
      speedKmh: p.speed * 3.6,
      throttle: p.throttle,
      brake: p.brake,
      steering: p.steering,
      clutch: p.clutch,
      gear: p.gear,
      engineRpm: p.rpm,
      fuelL: p.fuel,
    });
  });
  return out;
}

function facets(data: CloudData, scope: ResolvedScope, trackKey: string) {
  const classes = new Map<string, { classKey: string; classDisplay: string; sim: string; lapCount: number; vehicles: Map<string, { vehicleKey: string; vehicleName: string; lapCount: number }> }>();
  for (const l of lapsInScope(data, scope, trackKey)) {
    const key = classKey(l.vehicleClass);
    let c = classes.get(key);
    if (!c) classes.set(key, (c = { classKey: key, classDisplay: l.vehicleClass, sim: l.sim, lapCount: 0, vehicles: new Map() }));
    c.lapCount++;
    const vk = vehicleKey(l.vehicleName);
    const v = c.vehicles.get(vk) ?? { vehicleKey: vk, vehicleName: l.vehicleName, lapCount: 0 };
    v.lapCount++;
    c.vehicles.set(vk, v);
  }
  return { classes: [...classes.values()].map((c) => ({ ...c, vehicles: [...c.vehicles.values()] })) };
}

function comparisonOwner(scope: ResolvedScope) {
  if (scope.kind === "global") throw invalid("comparisons are saved in your own space or an organization");
  return scope.kind === "user" ? { ownerUserId: scope.userId, orgId: "" } : { ownerUserId: "", orgId: scope.orgId };
}

function comparisonMessage(c: ComparisonRecord) {
  return { id: c.id, organizationId: c.orgId, trackKey: c.trackKey, name: c.name, lapAKey: c.lapAKey, lapBKey: c.lapBKey, overlays: c.overlays, createdAt: timestampFromMs(c.createdAtMs) };
}

// A comparison is the caller's (user scope) or a member's organisation's.
function canSee(c: ComparisonRecord, scope: ResolvedScope): boolean {
  return scope.kind === "user" ? c.ownerUserId === scope.userId : scope.kind === "org" && c.orgId === scope.orgId;
}

export function lapRoutes(auth: Auth, data: CloudData, clock: Clock) {
  const scoped = (scope: Scope | undefined, ctx: HandlerContext) => scopeOf(auth, scope, ctx);
  return (router: ConnectRouter) =>
    router.service(LapService, {
      listTracksWithLaps: (req, ctx) => ({ tracks: listTracks(data, scoped(req.scope, ctx)) }),
      searchLaps(req, ctx) {
        const scope = scoped(req.scope, ctx);
        const q = req.query.trim().toLowerCase();
        const limit = pageLimit(req.limit);
        const laps = lapsInScope(data, scope, req.trackKey === "" ? undefined : req.trackKey)
          .filter((l) => q === "" || [l.driverName, l.vehicleName, l.trackName, l.serverName].some((t) => t.toLowerCase().includes(q)))
          .sort((a, b) => b.closedAtMs - a.closedAtMs);
        return { laps: laps.slice(0, limit).map(lapSummary) };
      },
      listTrackLeaderboard: (req, ctx) => leaderboard(data, scoped(req.scope, ctx), req, clock),
      listTrackLapLibrary: (req, ctx) => lapLibrary(data, scoped(req.scope, ctx), req),
      listTrackVehicleFacets: (req, ctx) => facets(data, scoped(req.scope, ctx), req.trackKey),
      getLapSummary: (req, ctx) => lapSummary(lapInScope(data, scoped(req.scope, ctx), req.lapKey)),
      getLapTelemetry(req, ctx) {
        const lap = lapInScope(data, scoped(req.scope, ctx), req.lapKey);
        return { samples: lapTelemetry(lap, data.lapTrace(lap.sessionId, lap.driverId, lap.lapNumber), req.bucketMs) };
      },
      saveComparison(req, ctx) {
        const scope = scoped(req.scope, ctx);
        const owner = comparisonOwner(scope);
        if (req.lapAKey === "" || req.lapBKey === "") throw invalid("lap_a_key and lap_b_key are required");
        for (const key of [req.lapAKey, req.lapBKey]) lapInScope(data, scope, key);
        const c: ComparisonRecord = {
          ...owner,
          id: `cmp-${randomBytes(6).toString("hex")}`,
          trackKey: req.trackKey,
          name: req.name.trim() || "Comparison",
          lapAKey: req.lapAKey,
          lapBKey: req.lapBKey,
          overlays: [...req.overlays],
          createdAtMs: clock.nowMs(),
        };
        data.saveComparison(c);
        return comparisonMessage(c);
      },
      listSavedComparisons(req, ctx) {
        const scope = scoped(req.scope, ctx);
        const { limit, offset } = paging(req.limit, req.offset);
        const rows = [...data.comparisons.values()].filter((c) => canSee(c, scope)).sort((a, b) => b.createdAtMs - a.createdAtMs);
        return { entries: rows.slice(offset, offset + limit).map(comparisonMessage) };
      },
      // The caller's own, or one of an organisation the caller belongs to.
      deleteSavedComparison(req, ctx) {
        const user = callerOf(auth, ctx);
        const c = data.comparisons.get(req.id);
        const mine = c && user && (c.ownerUserId === user.id || (c.orgId !== "" && membership(user.id, c.orgId) !== undefined));
        if (!c || !mine) throw notFound(`no comparison "${req.id}"`);
        data.deleteComparison(req.id);
        return {};
      },
    });
}
