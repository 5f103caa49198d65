import { ConnectError, Code } from '@connectrpc/connect';
import { create, toJson, type MessageInitShape } from '@bufbuild/protobuf';
import {
  LiveSessionsSchema,
  type LivePositions,
  type LiveSessions,
  type LiveTable,
  type LiveTelemetrySample,
} from '$gen/stintra/timing/v1/live_pb';
import {
  LivePositionsRequestSchema,
  LiveSessionsRequestSchema,
  LiveTelemetryRequestSchema,
  DriverLapsSnapshotSchema,
  StreamDriverLapsRequestSchema,
  TimingRequestSchema,
  TimingService,
  type DriverLap,
} from '$gen/stintra/timing/v1/timing_pb';
import type { Authenticator } from './auth';
import { cacheKey, type CacheBridge } from './cache';
import { kDriverLapsCacheTtlMs, kLiveSessionsCacheTtlMs } from './cached_calls';
import type { Cloud } from './client';
import { reduceDriverLaps, reducePositions, reduceSessions, reduceTable, telemetryBatch } from './reducers';
import { LiveStream, type StreamClock, realStreamClock } from './streams';

// The four shared live streams of the timing service.

export type SessionsRequest = MessageInitShape<typeof LiveSessionsRequestSchema>;
export type TableRequest = MessageInitShape<typeof TimingRequestSchema>;
export type PositionsRequest = MessageInitShape<typeof LivePositionsRequestSchema>;
export type TelemetryRequest = MessageInitShape<typeof LiveTelemetryRequestSchema>;
export type DriverLapsRequest = MessageInitShape<typeof StreamDriverLapsRequestSchema>;

function isSignedOut(err: unknown): boolean {
  return ConnectError.from(err).code === Code.Unauthenticated;
}

export function createLiveStreams(cloud: Cloud, auth: Authenticator, cache: CacheBridge, clock: StreamClock = realStreamClock) {
  const common = { run: <T>(attempt: () => Promise<T>) => auth.run(attempt), isFatal: isSignedOut };
  const m = TimingService.method;
  return {
    sessions: new LiveStream<SessionsRequest, Parameters<typeof reduceSessions>[1], LiveSessions>(
      {
        ...common,
        open: (req, signal) => cloud.serverStream(m.streamLiveSessions, req, signal),
        reduce: reduceSessions,
        onReduced: (req, state) =>
          cache.offer(
            cacheKey('timing.streamLiveSessions', req),
            'timing.streamLiveSessions',
            toJson(LiveSessionsSchema, state),
            kLiveSessionsCacheTtlMs,
          ),
      },
      clock,
    ),
    table: new LiveStream<TableRequest, Parameters<typeof reduceTable>[1], LiveTable>(
      { ...common, open: (req, signal) => cloud.serverStream(m.streamLiveTable, req, signal), reduce: reduceTable },
      clock,
    ),
    positions: new LiveStream<PositionsRequest, Parameters<typeof reducePositions>[1], LivePositions>(
      {
        ...common,
        open: (req, signal) => cloud.serverStream(m.streamLivePositions, req, signal),
        reduce: reducePositions,
      },
      clock,
    ),
    telemetry: new LiveStream<TelemetryRequest, Parameters<typeof telemetryBatch>[0], LiveTelemetrySample[]>(
      {
        ...common,
        open: (req, signal) => cloud.serverStream(m.streamLiveTelemetry, req, signal),
        reduce: (_state, msg) => telemetryBatch(msg),
      },
      clock,
    ),
    driverLaps: new LiveStream<DriverLapsRequest, Parameters<typeof reduceDriverLaps>[1], DriverLap[]>(
      {
        ...common,
        open: (req, signal) => cloud.serverStream(m.streamDriverLaps, req, signal),
        reduce: reduceDriverLaps,
        onReduced: (req, laps) =>
          cache.offer(
            cacheKey('timing.streamDriverLaps', req),
            'timing.streamDriverLaps',
            toJson(DriverLapsSnapshotSchema, create(DriverLapsSnapshotSchema, { laps })),
            kDriverLapsCacheTtlMs,
          ),
      },
      clock,
    ),
  };
}

export type LiveStreams = ReturnType<typeof createLiveStreams>;
