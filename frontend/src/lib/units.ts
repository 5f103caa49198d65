// The units the user reads speeds, temperatures and fuel in. Data stays metric everywhere (as
// the simulators and the cloud give it); only what is shown is converted.

export type SpeedUnit = 'kmh' | 'mph';
export type TemperatureUnit = 'c' | 'f';
export type VolumeUnit = 'l' | 'gal';

export interface Units {
  speed: SpeedUnit;
  temperature: TemperatureUnit;
  volume: VolumeUnit;
}

export const kMetricUnits: Units = { speed: 'kmh', temperature: 'c', volume: 'l' };

export const kUnitChoices = {
  speed: [
    ['kmh', 'km/h'],
    ['mph', 'mph'],
  ],
  temperature: [
    ['c', '°C'],
    ['f', '°F'],
  ],
  volume: [
    ['l', 'Litres'],
    ['gal', 'Gallons'],
  ],
} as const;

const kLabel: Record<SpeedUnit | TemperatureUnit | VolumeUnit, string> = { kmh: 'km/h', mph: 'mph', c: '°C', f: '°F', l: 'l', gal: 'gal' };

const kKmPerMile = 1.609344;
const kLitresPerGallon = 3.785411784; // the US gallon, as the simulators that offer gallons use

/** Units from a stored record: anything unknown is the metric default. */
export function normaliseUnits(raw: unknown): Units {
  const r = (raw ?? {}) as Partial<Record<keyof Units, unknown>>;
  return {
    speed: r.speed === 'mph' ? 'mph' : 'kmh',
    temperature: r.temperature === 'f' ? 'f' : 'c',
    volume: r.volume === 'gal' ? 'gal' : 'l',
  };
}

export const unitLabel = (u: SpeedUnit | TemperatureUnit | VolumeUnit) => kLabel[u];

export const speedFromKmh = (kmh: number, u: SpeedUnit) => (u === 'mph' ? kmh / kKmPerMile : kmh);
export const temperatureFromC = (c: number, u: TemperatureUnit) => (u === 'f' ? (c * 9) / 5 + 32 : c);
export const volumeFromL = (l: number, u: VolumeUnit) => (u === 'gal' ? l / kLitresPerGallon : l);

export const formatSpeed = (kmh: number, u: SpeedUnit) => `${speedFromKmh(kmh, u).toFixed(0)} ${kLabel[u]}`;
export const formatTemperature = (c: number, u: TemperatureUnit) => `${temperatureFromC(c, u).toFixed(1)} ${kLabel[u]}`;
export const formatVolume = (l: number, u: VolumeUnit) => `${volumeFromL(l, u).toFixed(1)} ${kLabel[u]}`;
