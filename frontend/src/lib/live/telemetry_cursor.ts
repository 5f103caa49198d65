import type { LocalLiveTelemetryResponse, LocalLiveTelemetrySample } from '$lib/native/types';

// Where the local telemetry reads of the selected drivers stand. One cursor follows all of them;
// a driver selected later is first read from the start of the stored samples up to where that
// cursor stood when he joined, on his own, so his history shows without the others' samples
// coming twice and without the others' reads starting over.

export type ReadSince = (driverIds: number[], after: number) => Promise<LocalLiveTelemetryResponse>;

interface Backfill {
  id: number;
  after: number;
  /** The main cursor when he joined: from there on it reads him too. */
  until: number;
}

export class TelemetryCursor {
  private ids: number[] = [];
  private after = 0;
  private backfills: Backfill[] = [];

  get drivers(): number[] {
    return this.ids;
  }

  /** The drivers to follow from now on; returns whether any joined. */
  setDrivers(ids: number[]): boolean {
    const joined = ids.filter((id) => !this.ids.includes(id));
    this.ids = [...ids];
    this.backfills = this.backfills.filter((b) => ids.includes(b.id));
    if (ids.length === 0) this.after = 0;
    // Before the first read the main cursor starts at 0 and reads them all anyway.
    else if (this.after > 0) for (const id of joined) this.backfills.push({ id, after: 0, until: this.after });
    return joined.length > 0;
  }

  /** One step: a page of the oldest backfill, if any, then the next page for everyone. */
  async read(since: ReadSince): Promise<LocalLiveTelemetrySample[]> {
    if (this.ids.length === 0) return [];
    const out: LocalLiveTelemetrySample[] = [];
    const backfill = this.backfills[0];
    if (backfill) out.push(...(await this.readBackfill(since, backfill)));
    const ids = this.ids;
    const from = this.after;
    const res = await since(ids, from);
    this.after = Math.max(this.after, res.nextSeq);
    // Who joined while this read was out was not in it: his own read goes up to where it ended.
    for (const b of this.backfills) if (b.until === from && !ids.includes(b.id)) b.until = this.after;
    const followed = new Set(this.ids);
    out.push(...(res.samples ?? []).filter((s) => followed.has(s.driverId)));
    return out;
  }

  private async readBackfill(since: ReadSince, b: Backfill): Promise<LocalLiveTelemetrySample[]> {
    const res = await since([b.id], b.after);
    const samples = (res.samples ?? []).filter((s) => s.seq <= b.until && s.driverId === b.id);
    b.after = res.nextSeq;
    const done = !res.samples?.length || res.nextSeq >= b.until;
    if (done) this.backfills = this.backfills.filter((x) => x !== b);
    // Deselected while his read was out: nothing of it is shown.
    return this.ids.includes(b.id) ? samples : [];
  }
}
