import { create } from '@bufbuild/protobuf';
import { timestampFromMs } from '@bufbuild/protobuf/wkt';
import { describe, expect, it } from 'vitest';
import { LiveTelemetrySampleSchema } from '$gen/stintra/timing/v1/live_pb';
import { kTraceGapMs, kTraceWindowMs, TraceBuffer } from './trace_buffer';

const sample = (driver: number, ms: number, throttle: number) =>
  create(LiveTelemetrySampleSchema, { driverId: BigInt(driver), time: timestampFromMs(ms), throttle });

describe('trace buffer', () => {
  it('lines drivers of one tick up on one row and appends later ticks', () => {
    const b = new TraceBuffer();
    b.append([sample(1, 1000, 0.5), sample(2, 1000, 1)]);
    b.append([sample(1, 1100, 0.25)]);
    expect(b.times).toEqual([0, 0.1]);
    expect(b.data(1)).toStrictEqual([[0, 0.1], [50, 25], [100, undefined]]);
  });

  it('keeps the columns aligned when a late sample falls between rows or a driver joins', () => {
    const b = new TraceBuffer();
    b.append([sample(1, 1000, 0.1), sample(1, 1200, 0.3)]);
    b.append([sample(2, 1100, 1)]);
    expect(b.times).toEqual([0, 0.1, 0.2]);
    expect(b.data(1)).toStrictEqual([[0, 0.1, 0.2], [10, undefined, 30], [undefined, 100, undefined]]);
  });

  it('leaves the rows of other drivers open, so drivers sampled at their own times draw lines', () => {
    const b = new TraceBuffer();
    b.append([sample(1, 1000, 0.1), sample(2, 1030, 0.5), sample(1, 1100, 0.2), sample(2, 1130, 0.6)]);
    // `undefined` is spanned by the charts; a null would cut every segment.
    expect(b.data(1)).toStrictEqual([[0, 0.03, 0.1, 0.13], [10, undefined, 20, undefined], [undefined, 50, undefined, 60]]);
  });

  it('breaks a driver\'s line where his data pauses: on a row between, else on a row of his own', () => {
    const b = new TraceBuffer();
    b.append([sample(1, 0, 0.1), sample(2, 100, 0.5), sample(1, kTraceGapMs + 200, 0.2)]);
    expect(b.data(1).slice(1)).toStrictEqual([[10, null, 20], [undefined, 50, undefined]]);

    const alone = new TraceBuffer();
    alone.append([sample(1, 0, 0.1), sample(1, 4000, 0.2)]);
    expect(alone.times).toEqual([0, 2, 4]);
    expect(alone.data(1)[1]).toStrictEqual([10, null, 20]);
  });

  it('drops rows older than the window and keeps the x values it gave', () => {
    const b = new TraceBuffer();
    b.append([sample(1, 0, 0)]);
    b.append([sample(1, 1000, 0)]);
    b.append([sample(1, kTraceWindowMs + 500, 0)]);
    // The middle row is the break of the pause between the last two.
    expect(b.times).toEqual([1, (kTraceWindowMs + 1500) / 2000, (kTraceWindowMs + 500) / 1000]);
    expect(b.data(2)[1]).toStrictEqual([0, null, 0]);
  });

  it('forgets deselected drivers, and everything when none is left', () => {
    const b = new TraceBuffer();
    b.append([sample(1, 0, 0), sample(2, 0, 0)]);
    b.keep(new Set([2n]));
    expect(b.drivers).toEqual([2n]);
    b.keep(new Set());
    expect(b.length).toBe(0);
  });
});
