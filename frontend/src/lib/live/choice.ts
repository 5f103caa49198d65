import { sameText, type PageScope } from '$lib/scope';
import type { CurrentUser, LocalLiveSession, StreamingTarget } from '$lib/native/types';

// Whether the local simulator data may serve a live page, and which local sessions are live.

export const kFreshForMs = 15_000;

/** Local data serves only the scope the desktop streams to, and only for the signed-in user. */
export function localMayServe(scope: PageScope, target: StreamingTarget | null, user: CurrentUser | null): boolean {
  if (!target || scope.kind === 'global') return false;
  if (scope.kind === 'org') {
    // A route names its org by slug or by id (links made from an id); either may be the target's.
    const id = scope.id ?? scope.slug;
    return target.kind === 'org' && (sameText(target.organizationId, id) || sameText(target.organizationSlug, scope.slug));
  }
  if (target.kind !== 'user') return false;
  if (!sameText(target.userHandle, scope.handle) && !sameText(target.userId, scope.handle)) return false;
  if (!user || (!user.id.trim() && !user.handle.trim())) return false;
  return sameText(user.id, target.userId) || sameText(user.handle, target.userHandle);
}

export function isFresh(session: Pick<LocalLiveSession, 'lastUpdatedMs'>, nowMs: number): boolean {
  return session.lastUpdatedMs > 0 && nowMs - session.lastUpdatedMs <= kFreshForMs;
}

/** The fresh local session for a server name (and source id when given); any fresh one without a name. */
export function pickLocalSession(
  sessions: LocalLiveSession[],
  serverName: string,
  sourceId: string,
  nowMs: number,
): LocalLiveSession | undefined {
  return sessions.find(
    (s) =>
      isFresh(s, nowMs) &&
      (serverName === '' || (s.serverName === serverName && (sourceId === '' || s.sourceId === sourceId))),
  );
}

export interface SessionIdentity {
  serverName: string;
  sourceId: string;
}

/** Fresh local sessions first, then the cloud's that are not the same server and source. */
export function mergeSessions<L extends SessionIdentity, C extends SessionIdentity>(
  local: L[],
  cloud: C[],
  nowMs: number,
  freshness: (s: L, now: number) => boolean,
): (L | C)[] {
  const fresh = local.filter((s) => freshness(s, nowMs));
  const seen = new Set(fresh.map((s) => `${s.serverName}\u0000${s.sourceId}`));
  return [...fresh, ...cloud.filter((s) => !seen.has(`${s.serverName}\u0000${s.sourceId}`))];
}
