// Identities of the development cloud: the seeded users and organisations, the web session
// tokens (access and refresh), the one-time sign-in codes and the device API keys that the
// ingest streams carry. Secrets are kept only as SHA-256 digests, so neither the journal nor a
// status answer can give one away.
import { createHash, randomBytes } from "node:crypto";

export interface Clock {
  nowMs(): number;
}

export const systemClock: Clock = { nowMs: () => Date.now() };

export type Membership = "member" | "admin";

export interface User {
  id: string;
  nickname: string;
  fullname: string;
  country: string;
  discoverable: boolean;
}

export interface Organization {
  id: string;
  name: string;
  slug: string;
  timezone: string;
  country: string;
  visibility: "private" | "unlisted" | "public";
  plan: "lite" | "pro";
  publishesToGlobal: boolean;
  members: ReadonlyMap<string, Membership>;
}

// The development user signs in without a password; the rival exists so that the public lists
// have a second driver and a sign-in as someone else can be tried.
export const DEV_USER: User = { id: "user-dev", nickname: "devdriver", fullname: "Dev Driver", country: "GB", discoverable: true };
export const RIVAL_USER: User = { id: "user-rival", nickname: "rival", fullname: "Rita Rival", country: "DE", discoverable: true };
export const USERS: readonly User[] = [DEV_USER, RIVAL_USER];

export const ORGANIZATIONS: readonly Organization[] = [
  {
    id: "org-dev-club",
    name: "Stintra Dev Club",
    slug: "dev-club",
    timezone: "Europe/London",
    country: "GB",
    visibility: "public",
    plan: "pro",
    publishesToGlobal: true,
    members: new Map<string, Membership>([[DEV_USER.id, "admin"], [RIVAL_USER.id, "member"]]),
  },
  {
    id: "org-night-league",
    name: "Night League",
    slug: "night-league",
    timezone: "Europe/Berlin",
    country: "DE",
    visibility: "unlisted",
    plan: "lite",
    publishesToGlobal: false,
    members: new Map<string, Membership>([[DEV_USER.id, "member"], [RIVAL_USER.id, "admin"]]),
  },
  {
    id: "org-closed-paddock",
    name: "Closed Paddock",
    slug: "closed-paddock",
    timezone: "America/New_York",
    country: "US",
    visibility: "private",
    plan: "pro",
    publishesToGlobal: false,
    members: new Map<string, Membership>([[RIVAL_USER.id, "admin"]]),
  },
];

// Where ingested data lands: the key owner's space and, for the development user, the club.
export const DEFAULT_ORG_ID = "org-dev-club";

export const ACCESS_TTL_SEC = 3600;
export const REFRESH_TTL_SEC = 30 * 24 * 3600;
export const CODE_TTL_SEC = 120;

export function digest(secret: string): string {
  return createHash("sha256").update(secret).digest("hex");
}

function token(prefix: string): string {
  return prefix + randomBytes(24).toString("base64url");
}

export interface TokenPair {
  at: string;
  rt: string;
  // Unix milliseconds.
  ate: number;
}

export interface ApiKeyInfo {
  id: string;
  userId: string;
  deviceId: string;
  deviceName: string;
  createdAtMs: number;
  revokedAtMs: number | null;
}

export interface KeyOwner {
  userId: string;
  orgId: string;
  keyId: string | null;
}

// What survives a restart, as journal records.
export type AuthRecord =
  | { t: "token"; kind: "access" | "refresh"; digest: string; userId: string; expiresAtMs: number }
  | { t: "key"; key: ApiKeyInfo; digest: string }
  | { t: "key-revoked"; id: string; atMs: number };

export type AccessCheck = { ok: true; user: User } | { ok: false; reason: "missing" | "unknown" | "expired" };

export interface AuthOptions {
  clock: Clock;
  accessTtlSec: number;
  staticKeys: ReadonlySet<string>;
  persist?: (record: AuthRecord) => void;
}

interface Grant {
  userId: string;
  expiresAtMs: number;
}

interface CodeGrant extends Grant {
  // The PKCE S256 challenge the sign-in began with; the exchange must show its verifier.
  challenge?: string;
}

// The S256 challenge of a PKCE verifier: unpadded base64url of its SHA-256.
export function pkceChallenge(verifier: string): string {
  return createHash("sha256").update(verifier).digest("base64url");
}

export function userById(id: string): User | undefined {
  return USERS.find((u) => u.id === id);
}

export function userByHandle(handle: string): User | undefined {
  return USERS.find((u) => u.nickname === handle || u.id === handle);
}

export function membership(userId: string, orgId: string): Membership | undefined {
  return ORGANIZATIONS.find((o) => o.id === orgId)?.members.get(userId);
}

export class Auth {
  private readonly codes = new Map<string, CodeGrant>();
  private readonly access = new Map<string, Grant>();
  private readonly refresh = new Map<string, Grant>();
  private readonly keysByDigest = new Map<string, ApiKeyInfo>();
  private readonly staticDigests: ReadonlySet<string>;
  private nextKey = 1;

  constructor(private readonly opts: AuthOptions) {
    this.staticDigests = new Set([...opts.staticKeys].map(digest));
  }

  // Replays what an earlier run persisted.
  restore(record: AuthRecord): void {
    if (record.t === "token") {
      (record.kind === "access" ? this.access : this.refresh).set(record.digest, { userId: record.userId, expiresAtMs: record.expiresAtMs });
    } else if (record.t === "key") {
      this.keysByDigest.set(record.digest, { ...record.key });
      const n = Number(record.key.id.replace(/^key-/, ""));
      if (Number.isInteger(n) && n >= this.nextKey) this.nextKey = n + 1;
    } else {
      const key = [...this.keysByDigest.values()].find((k) => k.id === record.id);
      if (key) key.revokedAtMs = record.atMs;
    }
  }

  // Every token and key as journal records that rebuild them (a key record carries its
  // revocation). Sign-in codes live only in memory.
  snapshot(): AuthRecord[] {
    const tokens = (kind: "access" | "refresh", grants: Map<string, Grant>) =>
      [...grants].map(([d, g]): AuthRecord => ({ t: "token", kind, digest: d, userId: g.userId, expiresAtMs: g.expiresAtMs }));
    const keys = [...this.keysByDigest].map(([d, key]): AuthRecord => ({ t: "key", key: { ...key }, digest: d }));
    return [...tokens("access", this.access), ...tokens("refresh", this.refresh), ...keys];
  }

  // A one-time code for the sign-in callback link, bound to the sign-in's PKCE challenge when
  // it gave one.
  issueCode(userId: string, challenge?: string): string {
    const code = token("c_");
    this.codes.set(digest(code), { userId, expiresAtMs: this.opts.clock.nowMs() + CODE_TTL_SEC * 1000, challenge });
    return code;
  }

  // The code is spent whether or not it was still valid. A code issued with a challenge is
  // good only with its verifier, so only the program that began the sign-in can spend it.
  exchangeCode(code: string, verifier?: string): { tokens: TokenPair; user: User } | undefined {
    const d = digest(code);
    const grant = this.codes.get(d);
    this.codes.delete(d);
    if (!grant || grant.expiresAtMs <= this.opts.clock.nowMs()) return undefined;
    if (grant.challenge !== undefined && (verifier === undefined || pkceChallenge(verifier) !== grant.challenge)) return undefined;
    const user = userById(grant.userId);
    return user ? { tokens: this.issueTokens(user.id), user } : undefined;
  }

  // A fresh pair; the refresh token handed in stays valid until it expires, so two windows
  // refreshing at the same moment do not sign each other out.
  refreshTokens(refreshToken: string): TokenPair | undefined {
    const grant = this.refresh.get(digest(refreshToken));
    if (!grant || grant.expiresAtMs <= this.opts.clock.nowMs()) return undefined;
    return this.issueTokens(grant.userId);
  }

  issueTokens(userId: string): TokenPair {
    const now = this.opts.clock.nowMs();
    const at = token("at_");
    const rt = token("rt_");
    const ate = now + this.opts.accessTtlSec * 1000;
    this.remember("access", at, userId, ate);
    this.remember("refresh", rt, userId, now + REFRESH_TTL_SEC * 1000);
    return { at, rt, ate };
  }

  private remember(kind: "access" | "refresh", secret: string, userId: string, expiresAtMs: number): void {
    const d = digest(secret);
    (kind === "access" ? this.access : this.refresh).set(d, { userId, expiresAtMs });
    this.opts.persist?.({ t: "token", kind, digest: d, userId, expiresAtMs });
  }

  // From an "Authorization: Bearer <token>" header value.
  checkBearer(authorization: string | null | undefined): AccessCheck {
    if (!authorization) return { ok: false, reason: "missing" };
    const m = /^Bearer\s+(\S+)\s*$/i.exec(authorization);
    if (!m) return { ok: false, reason: "unknown" };
    const grant = this.access.get(digest(m[1]));
    if (!grant) return { ok: false, reason: "unknown" };
    if (grant.expiresAtMs <= this.opts.clock.nowMs()) return { ok: false, reason: "expired" };
    const user = userById(grant.userId);
    return user ? { ok: true, user } : { ok: false, reason: "unknown" };
  }

  // A new key for the device; an earlier key of the same user and device is revoked, since the
  // device keeps only the newest.
  mintApiKey(userId: string, deviceId: string, deviceName: string): { apikey: string; info: ApiKeyInfo } {
    const now = this.opts.clock.nowMs();
    for (const key of this.keysByDigest.values()) {
      if (key.userId === userId && key.deviceId === deviceId && key.revokedAtMs === null) this.revoke(key.id);
    }
    const apikey = token("sk_dev_");
    const info: ApiKeyInfo = { id: `key-${this.nextKey++}`, userId, deviceId, deviceName, createdAtMs: now, revokedAtMs: null };
    const d = digest(apikey);
    this.keysByDigest.set(d, info);
    this.opts.persist?.({ t: "key", key: { ...info }, digest: d });
    return { apikey, info };
  }

  // Revokes by key id, or every live key of a device id; returns the ids revoked.
  revoke(idOrDevice: string): string[] {
    const now = this.opts.clock.nowMs();
    const revoked: string[] = [];
    for (const key of this.keysByDigest.values()) {
      if (key.revokedAtMs !== null || (key.id !== idOrDevice && key.deviceId !== idOrDevice)) continue;
      key.revokedAtMs = now;
      revoked.push(key.id);
      this.opts.persist?.({ t: "key-revoked", id: key.id, atMs: now });
    }
    return revoked;
  }

  revokeSecret(apikey: string): string[] {
    const key = this.keysByDigest.get(digest(apikey));
    return key && key.revokedAtMs === null ? this.revoke(key.id) : [];
  }

  keys(): ApiKeyInfo[] {
    return [...this.keysByDigest.values()].map((k) => ({ ...k }));
  }

  // Whose data an ingest call carries; undefined for an unknown or revoked key.
  apiKeyOwner(apikey: string): KeyOwner | undefined {
    const d = digest(apikey);
    if (this.staticDigests.has(d)) return { userId: DEV_USER.id, orgId: DEFAULT_ORG_ID, keyId: null };
    const key = this.keysByDigest.get(d);
    if (!key || key.revokedAtMs !== null) return undefined;
    const admin = ORGANIZATIONS.find((o) => o.members.get(key.userId) === "admin");
    return { userId: key.userId, orgId: key.userId === DEV_USER.id ? DEFAULT_ORG_ID : admin?.id ?? "", keyId: key.id };
  }
}
