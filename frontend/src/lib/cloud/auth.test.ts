import { Code, ConnectError } from '@connectrpc/connect';
import { describe, expect, it } from 'vitest';
import { Authenticator } from './auth';

class Tokens {
  calls: string[] = [];
  constructor(public at: string, public rt: string) {}
  async getAccessToken() { return this.at; }
  async getRefreshToken() { return this.rt; }
  async setTokens(at: string, rt: string, ate: number) {
    this.calls.push(`set ${at} ${rt} ${ate}`);
    this.at = at;
    this.rt = rt;
  }
  async clear() {
    this.calls.push('clear');
    this.at = '';
    this.rt = '';
  }
}

function setup(rt: string, answer: () => Response | Promise<Response>) {
  const tokens = new Tokens('old', rt);
  const requests: { url: string; body: string }[] = [];
  let signedOut = 0;
  const auth = new Authenticator({
    tokens,
    webUrl: 'http://web.test',
    fetch: (async (url: string, init: RequestInit) => {
      requests.push({ url, body: String(init.body) });
      return answer();
    }) as typeof fetch,
    onSignedOut: () => signedOut++,
  });
  return { tokens, requests, auth, signedOut: () => signedOut };
}

const unauthenticated = () => new ConnectError('token expired', Code.Unauthenticated);

describe('refresh once, then sign out', () => {
  it('refreshes an expired token once and repeats the call with the new header', async () => {
    const { tokens, requests, auth, signedOut } = setup('r1', () => Response.json({ at: 'new', rt: 'r2', ate: 99 }));
    const headers: (string | undefined)[] = [];
    const result = await auth.run(async () => {
      headers.push(await auth.authorization());
      if (tokens.at === 'old') throw unauthenticated();
      return 'ok';
    });
    expect(result).toBe('ok');
    expect(headers).toEqual(['Bearer old', 'Bearer new']);
    expect(requests).toEqual([{ url: 'http://web.test/auth/desktop-refresh', body: '{"refresh_token":"r1"}' }]);
    expect(tokens.calls).toEqual(['set new r2 99']);
    expect(signedOut()).toBe(0);
  });

  it('passes a second unauthenticated answer to the caller without signing out', async () => {
    const { tokens, auth, signedOut } = setup('r1', () => Response.json({ at: 'new', rt: 'r2', ate: 1 }));
    let attempts = 0;
    await expect(auth.run(async () => {
      attempts++;
      throw unauthenticated();
    })).rejects.toThrow(/token expired/);
    expect(attempts).toBe(2);
    expect(tokens.calls).toEqual(['set new r2 1']);
    expect(signedOut()).toBe(0);
  });

  it.each([
    { name: 'an empty refresh token', rt: '', answer: () => Response.json({}), wantRequests: 0 },
    { name: 'a refused refresh', rt: 'r1', answer: () => new Response('no', { status: 401 }), wantRequests: 1 },
    { name: 'an unreadable answer', rt: 'r1', answer: () => new Response('<html>', { status: 200 }), wantRequests: 1 },
    { name: 'a transport failure', rt: 'r1', answer: () => Promise.reject(new TypeError('fetch failed')), wantRequests: 1 },
  ])('$name clears the token store, signs out and passes the first error on', async ({ rt, answer, wantRequests }) => {
    const { tokens, requests, auth, signedOut } = setup(rt, answer);
    let attempts = 0;
    const first = unauthenticated();
    await expect(auth.run(async () => {
      attempts++;
      throw first;
    })).rejects.toBe(first);
    expect(attempts).toBe(1);
    expect(requests.length).toBe(wantRequests);
    expect(tokens.calls).toEqual(['clear']);
    expect(signedOut()).toBe(1);
  });

  it('other errors pass straight through, and concurrent failures share one refresh', async () => {
    const { auth, requests, tokens } = setup('r1', () => Response.json({ at: 'new', rt: 'r2', ate: 1 }));
    await expect(auth.run(async () => { throw new ConnectError('gone', Code.NotFound); })).rejects.toThrow(/gone/);
    expect(requests.length).toBe(0);
    const call = () => auth.run(async () => {
      if (tokens.at === 'old') throw unauthenticated();
      return tokens.at;
    });
    expect(await Promise.all([call(), call(), call()])).toEqual(['new', 'new', 'new']);
    expect(requests.length).toBe(1);
  });

  it('passes an unauthenticated answer through when no token was stored (nobody signed in)', async () => {
    const { tokens, requests, auth, signedOut } = setup('r1', () => Response.json({}));
    tokens.at = '';
    await expect(auth.run(async () => { throw unauthenticated(); })).rejects.toThrow(/token expired/);
    expect(requests.length).toBe(0);
    expect(tokens.calls).toEqual([]);
    expect(signedOut()).toBe(0);
  });

  it('signs out once when several waiting calls share a refused refresh', async () => {
    const { tokens, auth, signedOut } = setup('r1', () => new Response('no', { status: 401 }));
    const call = () => auth.run(async () => { throw unauthenticated(); }).catch(() => 'failed');
    expect(await Promise.all([call(), call(), call()])).toEqual(['failed', 'failed', 'failed']);
    expect(tokens.calls).toEqual(['clear']);
    expect(signedOut()).toBe(1);
  });

  it('leaves the header out when no token is stored', async () => {
    const { tokens, auth } = setup('r', () => Response.json({}));
    tokens.at = '';
    expect(await auth.authorization()).toBeUndefined();
  });
});
