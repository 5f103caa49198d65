import type { LivePosition, LiveTable, LiveTableDriver } from '$gen/stintra/timing/v1/live_pb';

// Reads repeat what the page already shows most of the time (a paused race, a table between lap
// frames). Keeping the objects that did not change lets the views skip them: an unchanged table
// repaints nothing, and a changed one patches only the rows whose values moved.

/** Fields that change nothing on screen. */
const kUnshown = new Set(['time', '$unknown']);

function sameScalars<T extends object>(a: T, b: T): boolean {
  if (a === b) return true;
  for (const key of Object.keys(a) as (keyof T & string)[]) {
    if (!kUnshown.has(key) && a[key] !== b[key]) return false;
  }
  return Object.keys(a).length === Object.keys(b).length;
}

/**
 * `next` with every row that equals its row in `prev` (by driver) replaced by that row, or `prev`
 * itself when nothing changed at all.
 */
export function stableTable(prev: LiveTable | null, next: LiveTable): LiveTable {
  if (!prev || prev.sessionId !== next.sessionId) return next;
  const before = new Map<bigint, LiveTableDriver>(prev.drivers.map((d) => [d.driverId, d]));
  let changed = prev.drivers.length !== next.drivers.length;
  const drivers = next.drivers.map((d, i) => {
    const old = before.get(d.driverId);
    if (old && sameScalars(old, d)) {
      if (prev.drivers[i] !== old) changed = true;
      return old;
    }
    changed = true;
    return d;
  });
  if (!changed) return prev;
  next.drivers = drivers;
  return next;
}

/** `prev` when `next` holds the same cars at the same places, else `next`. */
export function stablePositions(prev: LivePosition[], next: LivePosition[]): LivePosition[] {
  if (prev.length !== next.length) return next;
  for (let i = 0; i < next.length; i++) {
    const a = prev[i];
    const b = next[i];
    if (a.driverId !== b.driverId || a.x !== b.x || a.z !== b.z || a.yaw !== b.yaw) return next;
  }
  return prev;
}

/** `prev` when `next` has the same entries, else `next`. */
export function stableMap<K, V>(prev: Map<K, V>, next: Map<K, V>, same: (a: V, b: V) => boolean): Map<K, V> {
  if (prev.size !== next.size) return next;
  for (const [k, v] of next) {
    const old = prev.get(k);
    if (old === undefined || !same(old, v)) return next;
  }
  return prev;
}
