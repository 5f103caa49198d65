// Conversions and checks shared by the API services: position patches, table rows, scopes and
// paging.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { Code, ConnectError } from "@connectrpc/connect";
import { LapConditions, SessionType } from "../gen/stintra/laps/v1/laps_pb.js";
import { inScope, paging, resolveScope } from "../src/api/caller.js";
import { patch } from "../src/api/live.js";
import { conditions, lapSessionType, liveTableDriver } from "../src/api/views.js";
import { DEV_USER } from "../src/auth.js";
import type { TelemetryPoint } from "../src/records.js";
import { raceSession } from "./race.js";

function code(fn: () => unknown): Code | undefined {
  try {
    fn();
  } catch (err) {
    return ConnectError.from(err).code;
  }
  return undefined;
}

describe("views", () => {
  it("patches positions in centimetres, milliradians and cm/s", () => {
    const p = { driverId: "9", x: 123.45, z: -0.004, yaw: -1.2345, speed: 55.555, lapNumber: 3 } as TelemetryPoint;
    assert.deepEqual(patch(p), { driverId: 9n, xCm: 12345, zCm: 0, yawMillirad: -1235, speedCms: 5556, lapNumber: 3 });
  });

  it("turns cumulative sector times into split times", () => {
    const d = { ...raceSession().drivers[0], bestSector1: 31.1, bestSector2: 62.2, bestLap: 90, lastSector1: 0, lastSector2: 60, lastLap: 91, place: 2, startPosition: 5 };
    const row = liveTableDriver(d, undefined, undefined, 0);
    assert.ok(Math.abs((row.bestSector2 as number) - 31.1) < 1e-9);
    assert.ok(Math.abs((row.bestSector3 as number) - 27.8) < 1e-9);
    assert.equal(row.lastSector2, 0, "no split without the first sector");
    assert.equal(row.posGained, 3);
  });

  it("maps rain to conditions and live session types to lap library ones", () => {
    assert.deepEqual([0, 0.2, 0.9].map(conditions), [LapConditions.DRY, LapConditions.DAMP, LapConditions.WET]);
    assert.deepEqual([0, 1, 3, 4, 9].map(lapSessionType), [SessionType.PRACTICE, SessionType.QUALIFYING, SessionType.QUALIFYING, SessionType.RACE, SessionType.UNSPECIFIED]);
  });

  it("resolves scopes against memberships", () => {
    const org = (id: string) => ({ kind: { case: "orgId" as const, value: id } }) as never;
    const cases: [string, () => unknown, Code | undefined][] = [
      ["own space", () => resolveScope(undefined, DEV_USER), undefined],
      ["member organisation", () => resolveScope(org("org-night-league"), DEV_USER), undefined],
      ["not a member", () => resolveScope(org("org-closed-paddock"), DEV_USER), Code.PermissionDenied],
      ["no such organisation", () => resolveScope(org("org-x"), DEV_USER), Code.PermissionDenied],
      ["organisation, signed out", () => resolveScope(org("org-dev-club"), null), Code.PermissionDenied],
      ["own space, signed out", () => resolveScope(undefined, null), Code.Unauthenticated],
      ["global, signed out", () => resolveScope({ kind: { case: "global", value: {} } } as never, null), undefined],
    ];
    for (const [what, fn, want] of cases) assert.equal(code(fn), want, what);
    const owned = { ownerUserId: "user-dev", orgId: "org-night-league" };
    assert.equal(inScope({ kind: "user", userId: "user-dev" }, owned), true);
    assert.equal(inScope({ kind: "org", orgId: "org-night-league" }, owned), true);
    assert.equal(inScope({ kind: "global" }, owned), false, "the league does not publish");
  });

  it("checks paging", () => {
    assert.deepEqual(paging(0, 0), { limit: 50, offset: 0 });
    assert.deepEqual(paging(10_000, 3), { limit: 500, offset: 3 });
    assert.equal(code(() => paging(-1, 0)), Code.InvalidArgument);
    assert.equal(code(() => paging(1, -1)), Code.InvalidArgument);
  });
});
