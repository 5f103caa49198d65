import { create } from '@bufbuild/protobuf';
import { timestampFromMs } from '@bufbuild/protobuf/wkt';
import { describe, expect, it } from 'vitest';
import { LiveTelemetrySampleSchema } from '$gen/stintra/timing/v1/live_pb';
import { kTraceWindowMs, TraceBuffer } from './trace_buffer';

const sample = (driver: number, ms: number, throttle: number) =>
  create(LiveTelemetrySampleSchema, { driverId: BigInt(driver), time: timestampFromMs(ms), throttle });

describe('trace buffer', () => {
  it('lines drivers of one tick up on one row and appends later ticks', () => {
    const b = new TraceBuffer();
    b.append([sample(1, 1000, 0.5), sample(2, 1000, 1)]);
    b.append([sample(1, 1100, 0.25)]);
    expect(b.times).toEqual([0, 0.1]);
    expect(b.data(1)).toEqual([[0, 0.1], [50, 25], [100, null]]);
  });

  it('keeps the columns aligned when a late sample falls between rows or a driver joins', () => {
    const b = new TraceBuffer();
    b.append([sample(1, 1000, 0.1), sample(1, 1200, 0.3)]);
    b.append([sample(2, 1100, 1)]);
    expect(b.times).toEqual([0, 0.1, 0.2]);
    expect(b.data(1)).toEqual([[0, 0.1, 0.2], [10, null, 30], [null, 100, null]]);
  });

  it('drops rows older than the window and keeps the x values it gave', () => {
    const b = new TraceBuffer();
    b.append([sample(1, 0, 0)]);
    b.append([sample(1, 1000, 0)]);
    b.append([sample(1, kTraceWindowMs + 500, 0)]);
    expect(b.times).toEqual([1, (kTraceWindowMs + 500) / 1000]);
    expect(b.data(2)[1]).toHaveLength(2);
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
