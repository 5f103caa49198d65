// The page's settings, read once at start: the four base URLs and, in a browser, the address of
// the native bridge. See native/PROTOCOL.md for where they come from.

export const kEnvNames = ['PUBLIC_API_URL', 'PUBLIC_ADMIN_URL', 'PUBLIC_WEB_URL', 'PUBLIC_APP_URL'] as const;
export type EnvName = (typeof kEnvNames)[number];

export interface AppConfig {
  apiUrl: string;
  adminUrl: string;
  webUrl: string;
  appUrl: string;
  bridgeUrl: string;
}

export type EnvSource = Record<string, string | null | undefined>;

const kStorageKey = 'stintra.env';

/** Takes each name from the first source where it is not blank; a missing one stops the start. */
export function resolveConfig(sources: EnvSource[]): AppConfig {
  const pick = (name: string) => {
    for (const src of sources) {
      const v = src[name];
      if (typeof v === 'string' && v.trim() !== '') return v.trim();
    }
    return '';
  };
  for (const name of kEnvNames) {
    if (!pick(name)) throw new Error(`missing required desktop runtime env ${name}`);
  }
  const strip = (u: string) => u.replace(/\/+$/, '');
  return {
    apiUrl: strip(pick('PUBLIC_API_URL')),
    adminUrl: strip(pick('PUBLIC_ADMIN_URL')),
    webUrl: strip(pick('PUBLIC_WEB_URL')),
    appUrl: strip(pick('PUBLIC_APP_URL')),
    bridgeUrl: pick('bridge'),
  };
}

/** Keeps the start URL's settings for this tab; runs before the first route, which may redirect. */
export function rememberQueryEnv(): void {
  const fromQuery: EnvSource = {};
  const params = new URLSearchParams(location.search);
  for (const name of [...kEnvNames, 'bridge']) {
    const v = params.get(name);
    if (v) fromQuery[name] = v;
  }
  if (Object.keys(fromQuery).length === 0) return;
  try {
    const stored = JSON.parse(sessionStorage.getItem(kStorageKey) ?? '{}') as EnvSource;
    sessionStorage.setItem(kStorageKey, JSON.stringify({ ...stored, ...fromQuery }));
  } catch {
    // Without session storage the settings must come from the host.
  }
}

/** The sources in a page: what the start URL brought (kept for the tab), then the host's injection. */
export function pageEnvSources(): EnvSource[] {
  rememberQueryEnv();
  let stored: EnvSource = {};
  try {
    stored = JSON.parse(sessionStorage.getItem(kStorageKey) ?? '{}') as EnvSource;
  } catch {
    stored = {};
  }
  return [stored, window.__STINTRA_ENV__ ?? {}];
}
