import type { DesktopScope } from './native/types';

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
