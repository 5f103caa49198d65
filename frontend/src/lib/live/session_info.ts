import type { LiveSession } from '$gen/stintra/timing/v1/live_pb';
import { formatTemperature, type Units } from '$lib/units';
import { clockText } from '$lib/format';

// The session's clock, what is left of it, and the conditions, as short texts for the live
// page's header. A value the simulator does not give (0) is left out.

export interface SessionFacts {
  clock: string;
  /** "12:30 left", "5 laps to go", or '' when the session has no end the source gives. */
  remaining: string;
  conditions: string[];
}

export function sessionFacts(s: Pick<LiveSession, 'sessionTime' | 'maxDurationSec' | 'maxLaps' | 'ambientTemp' | 'trackTemp' | 'raining'>, leaderLaps: number, units: Units): SessionFacts {
  const elapsedMs = Math.max(0, s.sessionTime) * 1000;
  let remaining = '';
  if (s.maxDurationSec > 0) remaining = `${clockText(Math.max(0, s.maxDurationSec * 1000 - elapsedMs))} left`;
  else if (s.maxLaps > 0) {
    const left = Math.max(0, s.maxLaps - leaderLaps);
    remaining = left === 1 ? 'Last lap' : `${left} laps to go`;
  }
  const conditions: string[] = [];
  if (s.ambientTemp !== 0) conditions.push(`Air ${formatTemperature(s.ambientTemp, units.temperature)}`);
  if (s.trackTemp !== 0) conditions.push(`Track ${formatTemperature(s.trackTemp, units.temperature)}`);
  if (s.raining > 0) conditions.push(`Rain ${Math.round(Math.min(1, s.raining) * 100)}%`);
  else if (conditions.length > 0) conditions.push('Dry');
  return { clock: clockText(elapsedMs), remaining, conditions };
}
