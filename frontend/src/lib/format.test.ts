import { describe, expect, it } from 'vitest';
import { clockText, lapTime } from './format';

describe('lapTime', () => {
  it.each([
    [83.456, '1:23.456'],
    [23.4561, '23.456'],
    [59.9996, '1:00.000'],
    [119.9999, '2:00.000'],
    [60, '1:00.000'],
    [3599.9995, '60:00.000'],
    [0.0004, '0.000'],
    [0, '—'],
    [-1, '—'],
    [Number.NaN, '—'],
    [undefined, '—'],
  ])('%s s reads %s', (seconds, text) => {
    expect(lapTime(seconds)).toBe(text);
  });
});

describe('clockText', () => {
  it('writes durations as m:ss, with hours when there are any', () => {
    expect([0, 9_999, 65_000, 3_600_000 + 61_000].map(clockText)).toEqual(['0:00', '0:09', '1:05', '1:01:01']);
  });
});
