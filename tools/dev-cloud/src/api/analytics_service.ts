// stintra.analytics.v1.AnalyticsService: analysis of one session from its completed laps.
import { timestampFromMs } from "@bufbuild/protobuf/wkt";
import type { ConnectRouter, HandlerContext } from "@connectrpc/connect";
import { AnalyticsService } from "../../gen/stintra/analytics/v1/analytics_pb.js";
import type { Scope } from "../../gen/stintra/scope/v1/scope_pb.js";
import { battles, consistency, lapMatrix, pitStops, positionHistory, sessionOverview } from "../analysis.js";
import type { Auth } from "../auth.js";
import type { CloudData } from "../data.js";
import type { LapRecord } from "../records.js";
import { scopeOf } from "./caller.js";
import { lapTimes, sessionInScope } from "./views.js";

function lapCell(l: LapRecord) {
  return {
    ...lapTimes(l),
    valid: l.valid,
    pitIn: l.pitIn,
    pitOut: l.pitOut,
    invalidReason: l.invalidReason,
    fuelStartL: l.fuelStartL,
    tireCompoundFront: l.compoundFront,
    tireCompoundRear: l.compoundRear,
    topSpeedKmh: l.topSpeedKmh,
  };
}

export function analyticsRoutes(auth: Auth, data: CloudData) {
  // The session's laps, once the caller may see the session.
  const session = (scope: Scope | undefined, id: string, ctx: HandlerContext) => {
    const s = sessionInScope(data, scopeOf(auth, scope, ctx), id);
    return { s, laps: data.lapsOf(s.id) };
  };
  const id = (driverId: string) => BigInt(driverId);
  return (router: ConnectRouter) =>
    router.service(AnalyticsService, {
      getSessionOverview(req, ctx) {
        const { s, laps } = session(req.scope, req.sessionId, ctx);
        return { ...sessionOverview(s, laps), startedAt: timestampFromMs(s.startedAtMs), endedAt: s.endedAtMs === null ? undefined : timestampFromMs(s.endedAtMs) };
      },
      getLapMatrix(req, ctx) {
        const m = lapMatrix(session(req.scope, req.sessionId, ctx).laps);
        return { ...m, drivers: m.drivers.map((d) => ({ ...d, driverId: id(d.driverId), laps: d.laps.map(lapCell) })) };
      },
      getConsistency(req, ctx) {
        return { drivers: consistency(session(req.scope, req.sessionId, ctx).laps).map((d) => ({ ...d, driverId: id(d.driverId) })) };
      },
      getPositionHistory(req, ctx) {
        const h = positionHistory(session(req.scope, req.sessionId, ctx).laps);
        return { available: h.available, drivers: h.drivers.map((d) => ({ ...d, driverId: id(d.driverId), laps: d.laps.map((l) => ({ ...l, lapNumber: Math.max(0, l.lapNumber) })) })) };
      },
      getBattles(req, ctx) {
        const { laps } = session(req.scope, req.sessionId, ctx);
        const list = battles(laps);
        return { available: laps.length > 0, battles: list.map((b) => ({ ...b, driverAId: id(b.driverAId), driverBId: id(b.driverBId), lapStart: Math.max(0, b.lapStart), lapEnd: Math.max(0, b.lapEnd) })) };
      },
      getPitStops(req, ctx) {
        const { s, laps } = session(req.scope, req.sessionId, ctx);
        const stops = pitStops(laps, (sessionId, driverId, lapNumber) => data.lapTrace(sessionId, driverId, lapNumber));
        return { available: laps.length > 0, stops: stops.map((p) => ({ ...p, driverId: id(p.driverId), lap: Math.max(0, p.lap) })) };
      },
    });
}
