import { describe, expect, it } from 'vitest';
import { lapColumns } from './lap_matrix';

const laps = (...numbers: number[]) => ({ laps: numbers.map((lapNumber) => ({ lapNumber })) });

describe('lapColumns', () => {
  it.each([
    ['every driver on every lap', [laps(1, 2, 3), laps(1, 2, 3)], [1, 2, 3]],
    ['a driver who joined on lap 3', [laps(1, 2, 3, 4), laps(3, 4)], [1, 2, 3, 4]],
    ['a lap missing in the middle', [laps(1, 3), laps(2)], [1, 2, 3]],
    ['laps out of order', [laps(4, 2), laps(3, 1)], [1, 2, 3, 4]],
    ['no laps', [laps(), laps()], []],
  ])('%s', (_, drivers, columns) => {
    expect(lapColumns(drivers)).toEqual(columns);
  });
});
