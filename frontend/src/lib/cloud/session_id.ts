// The per-window live session identifier sent with timing calls; kept in the window's session
// storage so a reload keeps it.

const kKey = 'stintra.live-session-id';

export function makeLiveSessionId(now: number = Date.now(), random: () => number = Math.random): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  let tail = '';
  for (let i = 0; i < 8; i++) tail += Math.floor(random() * 36).toString(36);
  return `ls-${now.toString(36)}-${tail}`;
}

export function liveSessionId(storage: Pick<Storage, 'getItem' | 'setItem'> | undefined): string {
  const stored = storage?.getItem(kKey);
  if (stored) return stored;
  const id = makeLiveSessionId();
  try {
    storage?.setItem(kKey, id);
  } catch {
    // Storage may be unavailable; the id then lives as long as this page.
  }
  return id;
}
