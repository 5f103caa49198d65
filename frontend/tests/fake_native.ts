// A native side for the page in tests that need one without the desktop: the WebSocket bridge's
// messages answered in the test through playwright's WebSocket routing, with a synthetic race of
// any size behind the local live operations.

import type { Page, WebSocketRoute } from 'playwright-core';

type Handler = (args: unknown[]) => unknown;

export interface RaceOptions {
  cars: number;
  serverName?: string;
  sourceId?: string;
  /** When the simulator last wrote; the page treats data older than 15 s as gone. */
  lastUpdatedMs?: () => number;
  /** The race's time; a clock that stands still is a paused race (no new samples either). */
  clock?: () => number;
  /** Two classes: odd-numbered cars LMP2 and a lap about 8 s faster, even ones GT3. */
  classes?: boolean;
  /** How long the race has been running when the test starts (laps done, best times set). */
  startedAgoMs?: number;
  /** How much earlier than the others the even-numbered drivers are sampled (the cloud's own rates). */
  evenSampleLagMs?: number;
}

const kLapMs = 90_000;

/** Cars on an oval with wiggles; each car a little slower than the one ahead. */
export class SyntheticRace {
  readonly start: number;
  private seq = 0;
  private lastSampleMs = -1;
  constructor(readonly opts: RaceOptions) {
    this.start = Date.now() - (opts.startedAgoMs ?? 0);
  }

  private now(): number {
    return this.opts.clock?.() ?? Date.now();
  }

  private carProgress(i: number, now: number): number {
    const pace = (1 - i * 0.0009) * (this.opts.classes && i % 2 === 1 ? 0.92 : 1);
    return ((now - this.start) / kLapMs) * pace - i * 0.004;
  }

  private point(progress: number): { x: number; z: number } {
    const a = (progress % 1) * Math.PI * 2;
    return { x: Math.cos(a) * (900 + 60 * Math.sin(3 * a)), z: Math.sin(a) * 520 };
  }

  session() {
    return {
      serverName: this.opts.serverName ?? 'Test Race',
      serverIp: '',
      serverPort: 0,
      numPlayers: this.opts.cars,
      maxPlayers: this.opts.cars,
      trackName: 'Emulated Ring',
      sessionTime: (this.now() - this.start) / 1000,
      sessionType: 4,
      maxLaps: 20,
      lapDist: 5200,
      raining: 0,
      ambientTemp: 21,
      trackTemp: 29,
      maxDurationSec: 0,
      countryCode: '',
      trackKey: 'emulated-ring',
      trackLayoutName: '',
      trackNativeId: '',
      sim: 'rf2',
      sourceId: this.opts.sourceId ?? 'rf2:4242',
      lastUpdatedMs: this.opts.lastUpdatedMs?.() ?? Date.now(),
    };
  }

  table() {
    const now = this.now();
    const cars = Array.from({ length: this.opts.cars }, (_, i) => ({ i, p: this.carProgress(i, now) })).sort((a, b) => b.p - a.p);
    const leader = cars[0].p;
    return {
      sessionId: `local:${this.session().sourceId}:${this.session().serverName}:emulated-ring`,
      drivers: cars.map(({ i, p }, rank) => {
        const laps = Math.max(0, Math.floor(p));
        const best = 88 + i * 0.05 + (this.opts.classes && i % 2 ? 8 : 0);
        return {
          timeMs: now,
          position: rank + 1,
          driverNation: '',
          driverColor: `hsl(${(i * 47) % 360} 70% 60%)`,
          driverName: `Driver ${String(i + 1).padStart(3, '0')}`,
          driverNo: i + 1,
          vehicleName: i % 2 ? 'GT3 Coupe' : 'LMP2 Prototype',
          tyreCompound: 'Medium',
          tyreLaps: laps,
          bestLap: laps > 0 ? best : 0,
          lastLap: laps > 0 ? best + ((laps * 7 + i) % 10) / 10 : 0,
          currentSector1: 0,
          currentSector2: 0,
          currentSector3: 0,
          bestSector1: laps > 0 ? best / 3 - 0.2 : 0,
          bestSector2: laps > 0 ? best / 3 : 0,
          bestSector3: laps > 0 ? best / 3 + 0.2 : 0,
          gap: (leader - p) * 90,
          gapLaps: Math.floor(leader) - Math.floor(p) > 1 ? Math.floor(leader) - Math.floor(p) : 0,
          interval: rank === 0 ? 0 : (cars[rank - 1].p - p) * 90,
          laps,
          pits: 0,
          topSpeed: 280 - i * 0.2,
          drsState: 0,
          driverId: i + 1,
          lastSector1: laps > 0 ? best / 3 - 0.1 : 0,
          lastSector2: laps > 0 ? best / 3 + 0.1 : 0,
          lastSector3: laps > 0 ? best / 3 + 0.3 : 0,
          status: 1,
          statusReason: '',
          startPosition: i + 1,
          posGained: i + 1 - (rank + 1),
          inPits: false,
          ...(this.opts.classes ? { classKey: i % 2 ? 'gt3' : 'lmp2', classDisplay: i % 2 ? 'GT3' : 'LMP2' } : {}),
        };
      }),
    };
  }

  positions() {
    const now = this.now();
    return {
      positions: Array.from({ length: this.opts.cars }, (_, i) => {
        const pt = this.point(this.carProgress(i, now));
        return { driverId: i + 1, x: pt.x, z: pt.z, yaw: 0, speed: 60, lapNumber: 1 };
      }),
      serverTimeMs: now,
      trackKey: 'emulated-ring',
      trackName: 'Emulated Ring',
      trackMapBuiltAtMs: 0,
    };
  }

  telemetrySince(driverIds: number[], after: number) {
    const now = this.now();
    if (now === this.lastSampleMs) return { samples: null, nextSeq: after };
    this.lastSampleMs = now;
    const samples = driverIds.map((id) => {
      const t = (now - this.start) / 1000;
      const phase = Math.sin(t * 1.3 + id);
      return {
        seq: ++this.seq + after,
        timeMs: now - (id % 2 === 0 ? (this.opts.evenSampleLagMs ?? 0) : 0),
        driverId: id,
        position: { x: 0, y: 0, z: 0 },
        localVelocity: { x: 0, y: 0, z: 50 + 20 * phase },
        localAcceleration: { x: 0, y: 0, z: 0 },
        throttle: phase > 0 ? 1 : 0.2,
        brake: phase < -0.6 ? 0.8 : 0,
        steering: 0,
        gear: 4,
        engineRpm: 8000,
        fuel: 40,
        fuelCapacity: 100,
        wheels: [],
        lapNumber: 1,
        elapsedTime: t,
        currentSector: 1,
        frontRideHeight: 0,
        rearRideHeight: 0,
        frontDownforce: 0,
        rearDownforce: 0,
        frontTireCompound: '',
        rearTireCompound: '',
      };
    });
    return { samples, nextSeq: samples.length ? samples[samples.length - 1].seq : after };
  }
}

export interface Call {
  op: string;
  args: unknown[];
}

export class FakeNative {
  readonly calls: Call[] = [];
  private sockets: WebSocketRoute[] = [];
  /** What each page said it follows; a page that said nothing gets every event, as from the host. */
  private readonly follows = new Map<WebSocketRoute, Set<string>>();
  private readonly handlers = new Map<string, Handler>();
  tokens = { at: '', rt: '', ate: 0 };
  user = { id: '', handle: '', name: '' };
  prefs = {
    autostart: false,
    telemetryRateHz: 10,
    pauseOnTray: false,
    serverUrlOverride: '',
    installPaths: { lmu: '', rf2: '' },
    lastScope: { kind: '', slug: '', handle: '' },
    streamingTarget: { kind: '', userId: '', userHandle: '', organizationId: '', organizationSlug: '' },
  };
  connector = { state: 'running', phase: 'phase5', canStart: false, lapFrames: 0, droppedFrames: 0, instances: [] as unknown[], rate: { telemetryHz: 0, scoringHz: 0, droppedFrames: 0 } };
  race: SyntheticRace | null = null;
  readonly cache = new Map<string, string>();

  constructor() {
    const h = (op: string, fn: Handler) => this.handlers.set(op, fn);
    h('AuthService.IsSignedIn', () => this.tokens.rt !== '');
    h('AuthService.GetCurrentUser', () => this.user);
    h('AuthService.BeginSignin', () => null);
    h('AuthService.MintDesktopApiKey', () => {
      if (!this.tokens.at.trim()) throw new Error('access token is required');
      return null;
    });
    h('AuthService.SignOut', () => {
      this.tokens = { at: '', rt: '', ate: 0 };
      this.user = { id: '', handle: '', name: '' };
      this.emit('auth:signed-out', null);
      return null;
    });
    h('TokenStoreService.GetAccessToken', () => this.tokens.at);
    h('TokenStoreService.GetRefreshToken', () => this.tokens.rt);
    h('TokenStoreService.SetTokens', ([at, rt, ate]) => {
      this.tokens = { at: String(at), rt: String(rt), ate: Number(ate) };
      return null;
    });
    h('TokenStoreService.Clear', () => {
      this.tokens = { at: '', rt: '', ate: 0 };
      return null;
    });
    h('TokenStoreService.HasDeviceAPIKey', () => true);
    h('ConfigService.Load', () => this.prefs);
    h('ConfigService.Save', ([p]) => {
      this.prefs = p as typeof this.prefs;
      return null;
    });
    h('ConfigService.GetLastScope', () => this.prefs.lastScope);
    h('ConfigService.SetLastScope', ([s]) => {
      this.prefs.lastScope = s as typeof this.prefs.lastScope;
      return null;
    });
    h('ConfigService.GetStreamingTarget', () => this.prefs.streamingTarget);
    h('LocalLiveService.GetSessions', () => ({ sessions: this.race ? [this.race.session()] : [] }));
    h('LocalLiveService.GetTable', () => this.race?.table() ?? { drivers: null, sessionId: '' });
    h('LocalLiveService.GetPositions', () => this.race?.positions() ?? { positions: null, serverTimeMs: 0, trackKey: '', trackName: '', trackMapBuiltAtMs: 0 });
    h('LocalLiveService.GetDriverLaps', () => ({ laps: null }));
    h('LocalLiveService.GetTelemetrySince', ([, , ids, after]) => this.race?.telemetrySince(ids as number[], after as number) ?? { samples: null, nextSeq: after });
    h('LocalCacheService.GetJSON', ([key]) => {
      const payload = this.cache.get(String(key));
      return { hit: payload !== undefined, key, kind: '', payload: payload ?? '', expiresAtMs: 0 };
    });
    h('LocalCacheService.PutJSON', ([req]) => {
      const r = req as { key: string; payload: string };
      this.cache.set(r.key, r.payload);
      return null;
    });
    h('ConnectorService.Status', () => this.connector);
    h('ConnectorService.Stop', () => {
      this.connector = { ...this.connector, state: 'stopped', canStart: true };
      this.emit('connector:status', this.connector);
      return this.connector;
    });
    h('UpdateService.Status', () => ({ channel: 'stable', state: 'idle', version: '', notes: '', error: '' }));
    h('SimInstallerService.DetectAll', () => []);
    h('SimInstallerService.SetInstallPath', ([sim, path]) => {
      if (sim !== 'lmu' && sim !== 'rf2') throw new Error(`invalid sim "${String(sim)}"`);
      this.prefs.installPaths = { ...this.prefs.installPaths, [sim]: String(path) };
      return null;
    });
  }

  /** Replaces (or adds) an operation. */
  handle(op: string, fn: Handler): void {
    this.handlers.set(op, fn);
  }

  async attach(page: Page): Promise<void> {
    await page.routeWebSocket(/^ws:\/\/127\.0\.0\.1:1\//, (ws) => {
      if (new URL(ws.url()).searchParams.get('token') !== 'test') return ws.close({ code: 4401, reason: 'wrong token' });
      this.sockets.push(ws);
      ws.onMessage((text) => this.answer(ws, String(text)));
    });
  }

  emit(name: string, payload: unknown): void {
    for (const ws of this.sockets) {
      if (this.follows.get(ws)?.has(name) === false) continue;
      ws.send(JSON.stringify({ type: 'event', name, payload }));
    }
  }

  count(op: string): number {
    return this.calls.filter((c) => c.op === op).length;
  }

  private answer(ws: WebSocketRoute, text: string): void {
    const msg = JSON.parse(text) as { type: string; id: number; service: string; method: string; args: unknown[]; names?: string[] };
    if (msg.type === 'follow') {
      this.follows.set(ws, new Set(msg.names ?? []));
      this.calls.push({ op: 'follow', args: msg.names ?? [] });
      return;
    }
    const op = `${msg.service}.${msg.method}`;
    this.calls.push({ op, args: msg.args });
    const fn = this.handlers.get(op);
    try {
      if (!fn) throw new Error(`unknown operation: ${op}`);
      ws.send(JSON.stringify({ type: 'result', id: msg.id, result: fn(msg.args) ?? null }));
    } catch (err) {
      ws.send(JSON.stringify({ type: 'error', id: msg.id, message: (err as Error).message }));
    }
  }
}
