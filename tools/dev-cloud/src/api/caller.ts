// Who is calling and which space a call may read: "Authorization: Bearer <access token>", and the
// request's scope checked against the caller's organisations.
import { Code, ConnectError, type HandlerContext } from "@connectrpc/connect";
import type { Scope } from "../../gen/stintra/scope/v1/scope_pb.js";
import { type Auth, membership, ORGANIZATIONS, type User } from "../auth.js";

export type ResolvedScope = { kind: "user"; userId: string } | { kind: "org"; orgId: string } | { kind: "global" };

// Where a stored record belongs; the scope filter of every query.
export interface Ownership {
  ownerUserId: string;
  orgId: string;
}

const REASONS = { missing: "missing access token", unknown: "unknown access token", expired: "access token expired" };

// The signed-in user; null for an anonymous call where `anonymous` allows one. A token that is
// present but unknown or expired always fails, so that the caller refreshes it.
export function callerOf(auth: Auth, ctx: HandlerContext, anonymous = false): User | null {
  const check = auth.checkBearer(ctx.requestHeader.get("authorization"));
  if (check.ok) return check.user;
  if (check.reason === "missing" && anonymous) return null;
  throw new ConnectError(REASONS[check.reason], Code.Unauthenticated);
}

export function signedIn(auth: Auth, ctx: HandlerContext): User {
  return callerOf(auth, ctx) as User;
}

// A missing scope means the caller's own space; an organisation the caller is not a member of
// (or that does not exist: its existence is not given away) is refused.
export function resolveScope(scope: Scope | undefined, user: User | null): ResolvedScope {
  const kind = scope?.kind;
  if (kind?.case === "global") return { kind: "global" };
  if (kind?.case === "orgId") {
    if (user === null || membership(user.id, kind.value) === undefined) {
      throw new ConnectError(`no access to organization "${kind.value}"`, Code.PermissionDenied);
    }
    return { kind: "org", orgId: kind.value };
  }
  if (user === null) throw new ConnectError("sign in to read your own space", Code.Unauthenticated);
  return { kind: "user", userId: user.id };
}

// The scope of a call that may also be made signed out (for the global space).
export function scopeOf(auth: Auth, scope: Scope | undefined, ctx: HandlerContext): ResolvedScope {
  return resolveScope(scope, callerOf(auth, ctx, true));
}

export function publishes(orgId: string): boolean {
  return ORGANIZATIONS.find((o) => o.id === orgId)?.publishesToGlobal ?? false;
}

export function inScope(scope: ResolvedScope, owned: Ownership): boolean {
  if (scope.kind === "user") return owned.ownerUserId === scope.userId;
  if (scope.kind === "org") return owned.orgId === scope.orgId;
  return publishes(owned.orgId);
}

export function scopeKey(scope: ResolvedScope): string {
  return scope.kind === "user" ? `user:${scope.userId}` : scope.kind === "org" ? `org:${scope.orgId}` : "global";
}

export function invalid(message: string): ConnectError {
  return new ConnectError(message, Code.InvalidArgument);
}

export function notFound(message: string): ConnectError {
  return new ConnectError(message, Code.NotFound);
}

// A page size: 0 takes the default, large ones are capped.
export function pageLimit(limit: number, fallback = 50, cap = 500): number {
  return limit === 0 ? fallback : Math.min(limit, cap);
}

// Paging arguments: negative values are refused, 0 takes the default, large ones are capped.
export function paging(limit: number, offset: number, fallback = 50, cap = 500): { limit: number; offset: number } {
  if (limit < 0) throw invalid("limit must not be negative");
  if (offset < 0) throw invalid("offset must not be negative");
  return { limit: pageLimit(limit, fallback, cap), offset };
}
