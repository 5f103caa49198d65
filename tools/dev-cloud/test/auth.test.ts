// Tokens, codes and device keys, driven by a manual clock.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { Auth, type AuthRecord, DEV_USER, pkceChallenge, RIVAL_USER } from "../src/auth.js";

class ManualClock {
  constructor(public ms = 1_000_000) {}
  nowMs(): number {
    return this.ms;
  }
  advance(seconds: number): void {
    this.ms += seconds * 1000;
  }
}

function fixture(ttl = 60) {
  const clock = new ManualClock();
  const records: AuthRecord[] = [];
  const auth = new Auth({ clock, accessTtlSec: ttl, staticKeys: new Set(["static-key"]), persist: (r) => records.push(r) });
  return { clock, auth, records };
}

describe("auth", () => {
  it("exchanges a code once, and not after it expired", () => {
    const { clock, auth } = fixture();
    const code = auth.issueCode(DEV_USER.id);
    const first = auth.exchangeCode(code);
    assert.equal(first?.user.id, DEV_USER.id);
    assert.equal(first?.tokens.ate, clock.nowMs() + 60_000);
    assert.equal(auth.exchangeCode(code), undefined, "a code is spent by its first use");
    const late = auth.issueCode(RIVAL_USER.id);
    clock.advance(121);
    assert.equal(auth.exchangeCode(late), undefined);
    assert.equal(auth.exchangeCode("c_unknown"), undefined);
  });

  it("spends a code issued with a PKCE challenge only with its verifier", () => {
    const { auth } = fixture();
    const verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    assert.equal(pkceChallenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM", "RFC 7636, appendix B");
    const cases: [string | undefined, boolean][] = [
      [undefined, false],
      ["", false],
      [verifier + "x", false],
      [verifier, true],
    ];
    for (const [given, ok] of cases) {
      const code = auth.issueCode(DEV_USER.id, pkceChallenge(verifier));
      assert.equal(auth.exchangeCode(code, given) !== undefined, ok, String(given));
      assert.equal(auth.exchangeCode(code, verifier), undefined, "a refused code is spent too");
    }
    assert.notEqual(auth.exchangeCode(auth.issueCode(DEV_USER.id), "any"), undefined, "no challenge, no verifier needed");
  });

  it("checks bearer tokens: missing, malformed, unknown, expired, good", () => {
    const { clock, auth } = fixture(10);
    const { at } = auth.issueTokens(DEV_USER.id);
    const cases: [string | undefined, string][] = [
      [undefined, "missing"],
      ["", "missing"],
      [`Apikey ${at}`, "unknown"],
      ["Bearer at_nope", "unknown"],
    ];
    for (const [header, reason] of cases) assert.deepEqual(auth.checkBearer(header), { ok: false, reason }, String(header));
    assert.deepEqual(auth.checkBearer(`Bearer ${at}`), { ok: true, user: DEV_USER });
    clock.advance(10);
    assert.deepEqual(auth.checkBearer(`Bearer ${at}`), { ok: false, reason: "expired" });
  });

  it("refreshes with a refresh token into a new working pair", () => {
    const { clock, auth } = fixture(10);
    const first = auth.issueTokens(DEV_USER.id);
    clock.advance(20);
    const next = auth.refreshTokens(first.rt)!;
    assert.notEqual(next.at, first.at);
    assert.equal(auth.checkBearer(`Bearer ${next.at}`).ok, true);
    assert.equal(auth.refreshTokens("rt_unknown"), undefined);
    clock.advance(31 * 24 * 3600);
    assert.equal(auth.refreshTokens(next.rt), undefined, "refresh tokens expire too");
  });

  it("mints keys the ingest accepts at once, replaces a device's key and revokes", () => {
    const { auth } = fixture();
    assert.deepEqual(auth.apiKeyOwner("static-key"), { userId: DEV_USER.id, orgId: "org-dev-club", keyId: null });
    const one = auth.mintApiKey(DEV_USER.id, "desktop-1", "Rig");
    assert.equal(auth.apiKeyOwner(one.apikey)?.keyId, one.info.id);
    const two = auth.mintApiKey(DEV_USER.id, "desktop-1", "Rig");
    assert.equal(auth.apiKeyOwner(one.apikey), undefined, "minting again replaces the device's key");
    assert.equal(auth.apiKeyOwner(two.apikey)?.userId, DEV_USER.id);
    const rival = auth.mintApiKey(RIVAL_USER.id, "desktop-2", "Other");
    assert.equal(auth.apiKeyOwner(rival.apikey)?.orgId, "org-night-league");
    assert.deepEqual(auth.revoke("desktop-1"), [two.info.id]);
    assert.equal(auth.apiKeyOwner(two.apikey), undefined);
    assert.deepEqual(auth.revokeSecret(rival.apikey), [rival.info.id]);
    assert.deepEqual(auth.revokeSecret(rival.apikey), []);
  });

  it("comes back from its records with tokens and keys, and keeps no secret in them", () => {
    const { auth, records } = fixture();
    const tokens = auth.issueTokens(DEV_USER.id);
    const kept = auth.mintApiKey(DEV_USER.id, "desktop-1", "Rig");
    const gone = auth.mintApiKey(DEV_USER.id, "desktop-2", "Laptop");
    auth.revoke(gone.info.id);
    const text = JSON.stringify(records);
    for (const secret of [tokens.at, tokens.rt, kept.apikey]) assert.equal(text.includes(secret), false);

    const again = fixture().auth;
    for (const r of JSON.parse(text) as AuthRecord[]) again.restore(r);
    assert.equal(again.checkBearer(`Bearer ${tokens.at}`).ok, true);
    assert.ok(again.refreshTokens(tokens.rt));
    assert.equal(again.apiKeyOwner(kept.apikey)?.keyId, kept.info.id);
    assert.equal(again.apiKeyOwner(gone.apikey), undefined);
    assert.equal(again.mintApiKey(DEV_USER.id, "desktop-3", "New").info.id, "key-3", "ids go on after the restored ones");
  });
});
