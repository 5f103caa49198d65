import type { DesktopScope } from './native/types';

// Where the user is looking: everything public, one organisation, or one user's own space.

export type PageScope =
  | { kind: 'global' }
  | { kind: 'org'; slug: string; id?: string }
  | { kind: 'user'; handle: string };

export function toDesktopScope(scope: PageScope): DesktopScope {
  switch (scope.kind) {
    case 'org':
      return { kind: 'org', slug: scope.slug, handle: '' };
    case 'user':
      return { kind: 'user', slug: '', handle: scope.handle };
    default:
      return { kind: 'global', slug: '', handle: '' };
  }
}

/** The path prefix of a scope's pages: "/o/<slug>", "/u/<handle>" or "/g". */
export function scopeBase(scope: PageScope): string {
  if (scope.kind === 'org') return `/o/${encodeURIComponent(scope.slug)}`;
  if (scope.kind === 'user') return `/u/${encodeURIComponent(scope.handle)}`;
  return '/g';
}

export function scopeFromParams(params: { slug?: string; handle?: string }): PageScope {
  if (params.slug) return { kind: 'org', slug: params.slug };
  if (params.handle) return { kind: 'user', handle: params.handle };
  return { kind: 'global' };
}

export function sameText(a: string | undefined, b: string | undefined): boolean {
  const x = (a ?? '').trim().toLowerCase();
  return x !== '' && x === (b ?? '').trim().toLowerCase();
}

/** The scope of a "/o/<slug>/..." or "/u/<handle>/..." route. */
export function scopeFromRoute(params: Record<string, string | undefined>): PageScope {
  if (params.k === 'o') return { kind: 'org', slug: params.name ?? '' };
  if (params.k === 'u') return { kind: 'user', handle: params.name ?? '' };
  return { kind: 'global' };
}
