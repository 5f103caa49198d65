import { Code, ConnectError } from '@connectrpc/connect';

// The user's access token around every cloud call: the header is set from the stored token
// before each attempt; an `unauthenticated` answer refreshes the tokens once and repeats the call
// once; a failed refresh signs the page out (token store cleared, settings shown) and the first
// error reaches the caller.

export interface TokenStore {
  getAccessToken(): Promise<string>;
  getRefreshToken(): Promise<string>;
  setTokens(at: string, rt: string, ate: number): Promise<unknown>;
  clear(): Promise<unknown>;
}

export interface AuthDeps {
  tokens: TokenStore;
  webUrl: string;
  fetch: typeof fetch;
  /** Called after a failed refresh cleared the token store. */
  onSignedOut: () => void;
}

export function isUnauthenticated(err: unknown): boolean {
  return ConnectError.from(err).code === Code.Unauthenticated;
}

export class Authenticator {
  private refreshing: Promise<boolean> | null = null;

  constructor(private readonly deps: AuthDeps) {}

  /** "Bearer <token>", or undefined when no token is stored (or the store cannot be read). */
  async authorization(): Promise<string | undefined> {
    try {
      const token = await this.deps.tokens.getAccessToken();
      return token ? `Bearer ${token}` : undefined;
    } catch {
      return undefined;
    }
  }

  /** Runs `attempt`; on `unauthenticated` refreshes once and runs it once more. */
  async run<T>(attempt: () => Promise<T>): Promise<T> {
    const presented = await this.authorization();
    try {
      return await attempt();
    } catch (first) {
      // Without a stored token nobody is signed in: there is nothing to refresh or sign out of.
      if (!isUnauthenticated(first) || presented === undefined) throw first;
      if (!(await this.refreshShared())) throw first;
      return attempt();
    }
  }

  /**
   * One refresh at a time: concurrent callers share it (a refresh token is good for one use),
   * and a failed one signs out once, however many calls were waiting on it.
   */
  private refreshShared(): Promise<boolean> {
    if (!this.refreshing) {
      this.refreshing = this.refresh()
        .then(async (ok) => {
          if (!ok) await this.signOut();
          return ok;
        })
        .finally(() => {
          this.refreshing = null;
        });
    }
    return this.refreshing;
  }

  async refresh(): Promise<boolean> {
    try {
      const rt = await this.deps.tokens.getRefreshToken();
      if (!rt) return false;
      const res = await this.deps.fetch(`${this.deps.webUrl}/auth/desktop-refresh`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ refresh_token: rt }),
        credentials: 'omit',
      });
      if (!res.ok) return false;
      const body = (await res.json()) as { at?: unknown; rt?: unknown; ate?: unknown };
      if (typeof body.at !== 'string' || typeof body.rt !== 'string') return false;
      await this.deps.tokens.setTokens(body.at, body.rt, typeof body.ate === 'number' ? body.ate : 0);
      return true;
    } catch {
      return false;
    }
  }

  private async signOut(): Promise<void> {
    try {
      await this.deps.tokens.clear();
    } catch {
      // The page signs out either way.
    }
    this.deps.onSignedOut();
  }
}
