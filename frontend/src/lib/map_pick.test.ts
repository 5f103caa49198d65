import { describe, expect, it } from 'vitest';
import { carAt } from './map_pick';

describe('picking a car on the map', () => {
  const cars = [
    { driverId: 1n, x: 10, y: 10 },
    { driverId: 2n, x: 18, y: 10 },
  ];
  it.each([
    [11, 10, 1n],
    [15, 10, 2n],
    [10, 30, undefined],
  ])('a click at (%s, %s) picks %s', (x, y, want) => {
    expect(carAt(cars, x, y, 10)).toBe(want);
  });
});
