// The columns of a session's lap matrix: every lap number any driver has, in order. A driver's
// cells are looked up by lap number, so a lap missing from the data (a driver who joined late,
// a lap that never arrived) leaves a gap in its own column instead of moving later laps left.

interface NumberedLaps {
  laps: readonly { lapNumber: number }[];
}

export function lapColumns(drivers: readonly NumberedLaps[]): number[] {
  const numbers = new Set<number>();
  for (const d of drivers) for (const lap of d.laps) numbers.add(lap.lapNumber);
  return [...numbers].sort((x, y) => x - y);
}
