import type { CacheEntry, CachePutRequest } from '$lib/native/types';

// The read-through cache of cloud results in the native local cache. Keys are
// "remote_timing:" + kind + ":" + the request as canonical JSON (object keys sorted, 64-bit
// integers as decimal text), optionally ":" + a time bucket. Writes are collected and sent 250 ms
// after the first one; cache failures never fail a call.

export const kCacheFlushDelayMs = 250;

function canonical(value: unknown): unknown {
  if (typeof value === 'bigint') return value.toString();
  if (value instanceof Uint8Array) return Array.from(value);
  if (Array.isArray(value)) return value.map(canonical);
  if (value && typeof value === 'object') {
    const out: Record<string, unknown> = {};
    for (const key of Object.keys(value).sort()) {
      const v = (value as Record<string, unknown>)[key];
      if (v === undefined || key.startsWith('$')) continue;
      out[key] = canonical(v);
    }
    return out;
  }
  return value;
}

/** JSON with sorted object keys and bigints as decimal strings; stable for equal requests. */
export function canonicalJson(value: unknown): string {
  return JSON.stringify(canonical(value)) ?? 'null';
}

export function cacheKey(kind: string, request: unknown, bucket?: { nowMs: number; lengthMs: number }): string {
  const base = `remote_timing:${kind}:${canonicalJson(request)}`;
  return bucket ? `${base}:${Math.floor(bucket.nowMs / bucket.lengthMs)}` : base;
}

export interface CacheStore {
  getJSON(key: string): Promise<CacheEntry>;
  putJSON(req: CachePutRequest): Promise<unknown>;
}

export interface Timer {
  set(fn: () => void, ms: number): unknown;
}

const realTimer: Timer = { set: (fn, ms) => setTimeout(fn, ms) };

export class CacheBridge {
  private readonly pending = new Map<string, CachePutRequest>();
  private scheduled = false;

  constructor(
    private readonly store: CacheStore | null,
    private readonly timer: Timer = realTimer,
  ) {}

  /** The cached JSON text for `key`, or undefined on a miss, an unreadable entry or any error. */
  async get(key: string): Promise<unknown | undefined> {
    if (!this.store) return undefined;
    try {
      const entry = await this.store.getJSON(key);
      if (!entry?.hit || !entry.payload) return undefined;
      return JSON.parse(entry.payload) as unknown;
    } catch {
      return undefined;
    }
  }

  /** Offers a result for caching; the last offer per key within one batch wins. */
  offer(key: string, kind: string, json: unknown, ttlMs: number): void {
    if (!this.store) return;
    this.pending.set(key, {
      key,
      kind,
      scopeKind: '',
      scopeId: '',
      origin: 'remote_timing',
      payload: JSON.stringify(json),
      ttlMs,
    });
    if (!this.scheduled) {
      this.scheduled = true;
      this.timer.set(() => this.flush(), kCacheFlushDelayMs);
    }
  }

  flush(): void {
    this.scheduled = false;
    const batch = [...this.pending.values()];
    this.pending.clear();
    for (const req of batch) void this.store?.putJSON(req).catch(() => {});
  }
}
