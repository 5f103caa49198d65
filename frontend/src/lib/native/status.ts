import type { ConnectorStatus, UpdateStatus } from './types';

// The connector and update status as the pages show them, whatever the payload held.

export const initialConnectorStatus: ConnectorStatus = {
  state: 'unknown',
  phase: 'phase5',
  canStart: false,
  lapFrames: 0,
  droppedFrames: 0,
  instances: [],
  rate: { telemetryHz: 0, scoringHz: 0, droppedFrames: 0 },
};

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

export function normaliseConnectorStatus(payload: unknown): ConnectorStatus {
  const p = (payload && typeof payload === 'object' ? payload : {}) as Partial<ConnectorStatus>;
  const rate = (p.rate && typeof p.rate === 'object' ? p.rate : {}) as Partial<ConnectorStatus['rate']>;
  return {
    state: typeof p.state === 'string' ? p.state : '',
    connector: p.connector ?? '',
    sim: p.sim ?? '',
    message: p.message ?? '',
    phase: typeof p.phase === 'string' ? p.phase : '',
    canStart: p.canStart === true,
    lapFrames: num(p.lapFrames),
    droppedFrames: num(p.droppedFrames),
    instances: Array.isArray(p.instances) ? p.instances : [],
    rate: {
      telemetryHz: num(rate.telemetryHz),
      scoringHz: num(rate.scoringHz),
      droppedFrames: num(rate.droppedFrames),
    },
  };
}

export const initialUpdateStatus: UpdateStatus = {
  channel: 'stable',
  state: 'idle',
  version: '',
  notes: '',
  error: '',
};

export function normaliseUpdateStatus(payload: unknown): UpdateStatus {
  const p = (payload && typeof payload === 'object' ? payload : {}) as Partial<UpdateStatus>;
  const str = (v: unknown) => (typeof v === 'string' ? v : '');
  return {
    channel: p.channel === 'beta' || p.channel === 'dev' ? p.channel : 'stable',
    state: p.state === 'checking' || p.state === 'ready' || p.state === 'error' ? p.state : 'idle',
    version: str(p.version),
    notes: str(p.notes),
    error: str(p.error),
  };
}
