// Local-cache lifetimes of the cloud calls that are cached, by method; the cache kind is the
// service's short name and the method's local name ("timing.listSessions").

const kHour = 3_600_000;
const kDay = 24 * kHour;

export const kCacheTtlMs: Record<string, Record<string, number>> = {
  'stintra.timing.v1.TimingService': {
    GetTrackMap: 30 * kDay,
    ListSessions: 6 * kHour,
    GetSession: kDay,
    GetSessionDrivers: kDay,
    GetSessionTelemetryChunk: kDay,
    GetDriverLaps: kDay,
    GetSessionReplayChunk: kDay,
  },
  'stintra.laps.v1.LapService': {
    ListTracksWithLaps: 6 * kHour,
    SearchLaps: 6 * kHour,
    ListTrackLeaderboard: kDay,
    ListTrackLapLibrary: kDay,
    ListTrackVehicleFacets: kDay,
    GetLapSummary: 7 * kDay,
    GetLapTelemetry: 7 * kDay,
  },
};

export const kLiveSessionsCacheTtlMs = kHour;
export const kDriverLapsCacheTtlMs = kHour;

const kKindPrefix: Record<string, string> = {
  'stintra.timing.v1.TimingService': 'timing',
  'stintra.laps.v1.LapService': 'laps',
};

/** The cache kind and lifetime of a call, or undefined when the call is not cached. */
export function cachePolicy(serviceTypeName: string, methodName: string): { kind: string; ttlMs: number } | undefined {
  const ttlMs = kCacheTtlMs[serviceTypeName]?.[methodName];
  if (ttlMs === undefined) return undefined;
  const local = methodName.charAt(0).toLowerCase() + methodName.slice(1);
  return { kind: `${kKindPrefix[serviceTypeName]}.${local}`, ttlMs };
}
