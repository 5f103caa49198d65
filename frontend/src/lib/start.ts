import { isFresh, localMayServe } from './live/choice';
import type { CurrentUser, DesktopScope, LocalLiveSession, StreamingTarget } from './native/types';
import { scopeBase, type PageScope } from './scope';

// Where "/" sends the user: back to the scope they last looked at when they may still see it,
// else to their own sessions, else to the discovery feed.

export interface StartUser {
  id: string;
  nickname: string;
}

/** The user's handle: the nickname, or the identifier when there is none. */
export function userHandle(user: StartUser): string {
  return user.nickname || user.id;
}

export function startPath(lastScope: DesktopScope | null, user: StartUser | null, orgSlugs: string[]): string {
  if (!user) return '/discover';
  const handle = userHandle(user);
  const kind = lastScope?.kind ?? '';
  if (kind === 'user' && handle && lastScope?.handle === handle) return `/u/${encodeURIComponent(handle)}/sessions`;
  if (kind === 'org' && lastScope?.slug && orgSlugs.includes(lastScope.slug)) {
    return `/o/${encodeURIComponent(lastScope.slug)}/live`;
  }
  if (kind === 'global') return '/g/leaderboards';
  if (handle) return `/u/${encodeURIComponent(handle)}/sessions`;
  return '/discover';
}

/** The space the desktop streams to, as a page scope; none without a target. */
export function targetScope(target: StreamingTarget | null): PageScope | null {
  if (target?.kind === 'org') {
    const slug = target.organizationSlug.trim() || target.organizationId.trim();
    return slug ? { kind: 'org', slug, id: target.organizationId.trim() || undefined } : null;
  }
  if (target?.kind === 'user') {
    const handle = target.userHandle.trim() || target.userId.trim();
    return handle ? { kind: 'user', handle } : null;
  }
  return null;
}

/**
 * Without the cloud's word on who is signed in (unreachable, or signed out with the device key
 * still streaming): the live page of the space this PC streams to, while a simulator streams and
 * local data may serve that space; otherwise none.
 */
export function localStartPath(
  target: StreamingTarget | null,
  user: CurrentUser | null,
  sessions: LocalLiveSession[],
  nowMs: number,
): string | null {
  if (!sessions.some((s) => isFresh(s, nowMs))) return null;
  const scope = targetScope(target);
  if (!scope || !localMayServe(scope, target, user)) return null;
  return `${scopeBase(scope)}/live`;
}
