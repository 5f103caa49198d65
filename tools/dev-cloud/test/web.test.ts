// The sign-in pages over real HTTP: the callback link carries the sign-in's state back, and a
// code issued with a PKCE challenge is exchanged only with its verifier.
import assert from "node:assert/strict";
import { once } from "node:events";
import * as http from "node:http";
import type { AddressInfo } from "node:net";
import { after, before, describe, it } from "node:test";
import { Auth, pkceChallenge, systemClock } from "../src/auth.js";
import { serveWeb } from "../src/web.js";

const VERIFIER = "v".repeat(43);

describe("web sign-in", () => {
  let server: http.Server;
  let base = "";

  before(async () => {
    const auth = new Auth({ clock: systemClock, accessTtlSec: 60, staticKeys: new Set() });
    server = http.createServer((req, res) => {
      void serveWeb(auth, req, res, () => {}).then((served) => {
        if (!served) res.writeHead(404).end();
      });
    });
    server.listen(0, "127.0.0.1");
    await once(server, "listening");
    base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  after(() => server.close());

  async function login(query: string): Promise<{ status: number; link?: URL }> {
    const res = await fetch(`${base}/auth/login/discord?desktop=1${query}`, { redirect: "manual" });
    await res.arrayBuffer();
    const location = res.headers.get("location");
    return { status: res.status, link: location === null ? undefined : new URL(location) };
  }

  async function exchange(body: Record<string, unknown>): Promise<number> {
    const res = await fetch(`${base}/auth/desktop-exchange`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
    await res.arrayBuffer();
    return res.status;
  }

  it("echoes the state into the callback link, and only when one was given", async () => {
    const cases: [string, string | null][] = [
      ["", null],
      ["&state=abc-_1", "abc-_1"],
      ["&state=a%2Bb%26c", "a+b&c"],
    ];
    for (const [query, state] of cases) {
      const { status, link } = await login(query);
      assert.equal(status, 302, query);
      assert.equal(`${link!.protocol}//${link!.host}${link!.pathname}`, "stintra://auth/callback");
      assert.ok(link!.searchParams.get("code"), query);
      assert.equal(link!.searchParams.get("state"), state, query);
    }
  });

  it("exchanges a code issued with a challenge only with its verifier", async () => {
    const challenge = `&code_challenge=${pkceChallenge(VERIFIER)}&code_challenge_method=S256`;
    const cases: [Record<string, unknown>, number][] = [
      [{}, 401],
      [{ code_verifier: "w".repeat(43) }, 401],
      [{ code_verifier: 7 }, 400],
      [{ code_verifier: VERIFIER }, 200],
    ];
    for (const [extra, want] of cases) {
      const code = (await login(`&state=s${challenge}`)).link!.searchParams.get("code");
      assert.equal(await exchange({ code, ...extra }), want, JSON.stringify(extra));
    }
    // A sign-in without a challenge is exchanged as before, verifier or not.
    for (const extra of [{}, { code_verifier: VERIFIER }]) {
      const code = (await login("")).link!.searchParams.get("code");
      assert.equal(await exchange({ code, ...extra }), 200, JSON.stringify(extra));
    }
  });

  it("refuses a challenge of another method or shape", async () => {
    const challenge = pkceChallenge(VERIFIER);
    for (const query of [
      `&code_challenge=${challenge}`,
      `&code_challenge=${challenge}&code_challenge_method=plain`,
      `&code_challenge=short&code_challenge_method=S256`,
    ]) {
      assert.equal((await login(query)).status, 400, query);
    }
  });
});
