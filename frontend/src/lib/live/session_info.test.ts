import { describe, expect, it } from 'vitest';
import { kMetricUnits } from '$lib/units';
import { sessionFacts } from './session_info';

const base = { sessionTime: 0, maxDurationSec: 0, maxLaps: 0, ambientTemp: 0, trackTemp: 0, raining: 0 };

describe('session facts', () => {
  it.each([
    ['a timed race', { ...base, sessionTime: 3725, maxDurationSec: 3 * 3600 }, 10, '1:02:05', '1:57:55 left'],
    ['a race over laps', { ...base, sessionTime: 61, maxLaps: 20 }, 15, '1:01', '5 laps to go'],
    ['its last lap', { ...base, maxLaps: 20 }, 19, '0:00', 'Last lap'],
    ['no end given', { ...base, sessionTime: 10 }, 3, '0:10', ''],
  ])('%s', (_name, session, leaderLaps, clock, remaining) => {
    const f = sessionFacts(session, leaderLaps, kMetricUnits);
    expect([f.clock, f.remaining]).toEqual([clock, remaining]);
  });

  it('gives the conditions the source gives, in the chosen units', () => {
    expect(sessionFacts({ ...base, ambientTemp: 20, trackTemp: 31.5, raining: 0.4 }, 0, { ...kMetricUnits, temperature: 'f' }).conditions).toEqual([
      'Air 68.0 °F',
      'Track 88.7 °F',
      'Rain 40%',
    ]);
    expect(sessionFacts({ ...base, trackTemp: 25 }, 0, kMetricUnits).conditions).toEqual(['Track 25.0 °C', 'Dry']);
    expect(sessionFacts(base, 0, kMetricUnits).conditions).toEqual([]);
  });
});
