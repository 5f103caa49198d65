import { describe, expect, it } from 'vitest';
import { formatSpeed, formatTemperature, formatVolume, kMetricUnits, normaliseUnits } from './units';

describe('units', () => {
  it('reads a stored choice and takes metric for anything it does not know', () => {
    expect(normaliseUnits(undefined)).toEqual(kMetricUnits);
    expect(normaliseUnits({ speed: 'mph', temperature: 'kelvin', volume: 'gal' })).toEqual({ speed: 'mph', temperature: 'c', volume: 'gal' });
  });

  it.each([
    [formatSpeed(160.9344, 'mph'), '100 mph'],
    [formatSpeed(250.4, 'kmh'), '250 km/h'],
    [formatTemperature(30, 'f'), '86.0 °F'],
    [formatTemperature(-5, 'c'), '-5.0 °C'],
    [formatVolume(37.85411784, 'gal'), '10.0 gal'],
    [formatVolume(50, 'l'), '50.0 l'],
  ])('%s', (got, want) => expect(got).toBe(want));
});
