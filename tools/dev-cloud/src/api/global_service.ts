// stintra.global.v1.GlobalService: public discovery pages, computed from what publishing
// organisations have stored. Anyone may call it, signed in or not.
import { timestampFromMs } from "@bufbuild/protobuf/wkt";
import type { ConnectRouter } from "@connectrpc/connect";
import { GlobalService } from "../../gen/stintra/global/v1/global_pb.js";
import { isTimedLap } from "../analysis.js";
import { type Auth, type Clock, ORGANIZATIONS, USERS, userById } from "../auth.js";
import type { CloudData } from "../data.js";
import { groupBy } from "../group.js";
import { classKey, type LapRecord } from "../records.js";
import { callerOf, paging, publishes } from "./caller.js";

const DAY_MS = 24 * 3600 * 1000;

// Limit and offset are unsigned on the wire: paging never refuses them here.
function page<T>(rows: T[], limit: number, offset: number): T[] {
  const p = paging(limit, offset);
  return rows.slice(p.offset, p.offset + p.limit);
}

function hotBoards(laps: readonly LapRecord[], since: number) {
  const boards = groupBy(laps.filter((l) => l.closedAtMs >= since), (l) => `${l.sim}\u0000${l.trackKey}\u0000${classKey(l.vehicleClass)}`);
  return [...boards.values()]
    .sort((a, b) => b.length - a.length)
    .slice(0, 10)
    .map((list) => {
      const valid = list.filter(isTimedLap).map((l) => l.lapTimeMs);
      const l = list[0];
      return { sim: l.sim, trackKey: l.trackKey, trackName: l.trackName, classKey: classKey(l.vehicleClass), classDisplay: l.vehicleClass, lapCount7d: list.length, fastestMs: valid.length ? Math.min(...valid) : 0 };
    });
}

export function globalRoutes(auth: Auth, data: CloudData, clock: Clock) {
  const publicLaps = () => data.laps.filter((l) => publishes(l.orgId));
  const publicSessions = () => [...data.sessions.values()].filter((s) => publishes(s.orgId));
  const publicOrgs = () => ORGANIZATIONS.filter((o) => o.visibility === "public");
  const publicDrivers = () => USERS.filter((u) => u.discoverable);
  return (router: ConnectRouter) =>
    router.service(GlobalService, {
      getDiscoverFeed(_req, ctx) {
        callerOf(auth, ctx, true);
        const now = clock.nowMs();
        const sessions = publicSessions().sort((a, b) => b.startedAtMs - a.startedAtMs);
        return {
          hotBoards: hotBoards(publicLaps(), now - 7 * DAY_MS),
          featuredDrivers: publicDrivers().map((u) => ({ handle: u.nickname, country: u.country, publicSessionCount: sessions.filter((s) => s.ownerUserId === u.id).length })),
          featuredOrgs: publicOrgs().map((o) => ({ slug: o.slug, name: o.name, country: o.country })),
          recentSessions: sessions.slice(0, 10).map((s) => ({
            sessionId: s.id,
            trackName: s.trackName,
            ownerLabel: ORGANIZATIONS.find((o) => o.id === s.orgId)?.name ?? userById(s.ownerUserId)?.nickname ?? "",
            recordedAt: timestampFromMs(s.startedAtMs),
          })),
          liveSessionCount: data.liveSessions().filter((s) => publishes(s.orgId)).length,
        };
      },
      listPublicDrivers(req, ctx) {
        callerOf(auth, ctx, true);
        return { rows: page(publicDrivers(), req.limit, req.offset).map((u) => ({ id: u.id, handle: u.nickname, country: u.country })) };
      },
      listPublicOrgs(req, ctx) {
        callerOf(auth, ctx, true);
        return { rows: page(publicOrgs(), req.limit, req.offset).map((o) => ({ id: o.id, slug: o.slug, name: o.name, country: o.country })) };
      },
      listSimsWithActivity(_req, ctx) {
        callerOf(auth, ctx, true);
        const since = clock.nowMs() - 30 * DAY_MS;
        const counts = new Map<string, number>();
        for (const l of publicLaps()) if (l.closedAtMs >= since) counts.set(l.sim, (counts.get(l.sim) ?? 0) + 1);
        return { rows: [...counts].sort((a, b) => b[1] - a[1]).map(([sim, n]) => ({ sim, lapCount30d: n })) };
      },
    });
}
