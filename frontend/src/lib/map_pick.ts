// Which car a click on the track map means: the one drawn nearest to it, when the click is on
// or close to its dot.

export interface DrawnCar {
  driverId: bigint;
  x: number;
  y: number;
}

export function carAt(cars: DrawnCar[], x: number, y: number, reachPx: number): bigint | undefined {
  let best: DrawnCar | undefined;
  let bestSq = reachPx * reachPx;
  for (const c of cars) {
    const d = (c.x - x) ** 2 + (c.y - y) ** 2;
    if (d <= bestSq) {
      best = c;
      bestSq = d;
    }
  }
  return best?.driverId;
}
