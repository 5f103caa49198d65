import type { LivePositions, LiveSession, LiveTable, LiveTelemetrySample } from '$gen/stintra/timing/v1/live_pb';
import type { DriverLap } from '$gen/stintra/timing/v1/timing_pb';
import type { Scope } from '$gen/stintra/scope/v1/scope_pb';
import type { LiveStreams } from '$lib/cloud/live_streams';
import type { StreamStatus } from '$lib/cloud/streams';
import type { NativeServices } from '$lib/native/services';
import type { CurrentUser, LocalLiveSession, LocalLiveTelemetrySample, StreamingTarget } from '$lib/native/types';
import type { PageScope } from '$lib/scope';
import { isFresh, localMayServe, mergeSessions, pickLocalSession } from './choice';
import { driverLapsFromLocal, positionsFromLocal, sampleFromLocal, sessionFromLocal, tableFromLocal } from './convert';
import { cloudStatus, feedStatus, type OnFeedStatus, type Origin } from './feed_status';
import { pageVisibility, Poller, realTimer, type Timer, type Visibility } from './poller';
import { TelemetryCursor } from './telemetry_cursor';
import { sampleMs } from './trace_buffer';

// The live pages' data: local simulator data through the native getters when it may serve the
// scope and a fresh local session matches, otherwise the cloud's live streams. Each subscription
// chooses once, when it starts.

export const kPollMs = { sessions: 1000, table: 250, positions: 200, telemetry: 100, laps: 1000 } as const;

/**
 * The least time between two reads of one kind, whatever the events ask: the table changes at
 * most 4 times a second, positions 5, traces 10. A faster signal would only repaint the same data.
 */
export const kMinGapMs = { sessions: 250, table: 250, positions: 200, telemetry: 100, laps: 250 } as const;

type PollKind = keyof typeof kPollMs;

/** Events after which the streaming target or the signed-in user may have changed. */
const kLocalPermissionEvents = ['connector:status', 'auth:signed-in', 'auth:signed-out'];

export type { FeedStatus, Origin } from './feed_status';

export interface ShownSession {
  session: LiveSession;
  origin: Origin;
  /** When the simulator last wrote, for a local session (Unix ms); 0 for the cloud's. */
  updatedMs: number;
}

/** The selected drivers' telemetry: who is followed changes without starting over. */
export interface TelemetryFeed {
  setDrivers(ids: bigint[]): void;
  stop(): void;
}

export interface LiveSourceDeps {
  on(event: string, handler: () => void): () => void;
  localLive: NativeServices['localLive'];
  getStreamingTarget(): Promise<StreamingTarget>;
  getCurrentUser(): Promise<CurrentUser>;
  streams: LiveStreams;
  cloudScope(scope: PageScope): Promise<Scope>;
  now(): number;
  timer?: Timer;
  /** Reads stop while the page is hidden. */
  visibility?: Visibility;
  /** The cloud sessions list last seen for a request, from the local cache, to show at once. */
  cachedSessions?(scope: Scope): Promise<LiveSession[] | undefined>;
}

type Unsubscribe = () => void;

/** Runs `start` asynchronously; stopping before it finished stops what it started once it does. */
function deferred(start: (alive: () => boolean) => Promise<Unsubscribe>): Unsubscribe {
  let stopped = false;
  let stop: Unsubscribe | null = null;
  void start(() => !stopped).then(
    (s) => (stopped ? s() : (stop = s)),
    () => {},
  );
  return () => {
    stopped = true;
    stop?.();
  };
}

export class LiveSource {
  private readonly timer: Timer;
  private readonly visibility: Visibility;

  constructor(private readonly deps: LiveSourceDeps) {
    this.timer = deps.timer ?? realTimer;
    this.visibility = deps.visibility ?? pageVisibility;
  }

  async localAllowed(scope: PageScope): Promise<boolean> {
    try {
      const [target, user] = await Promise.all([this.deps.getStreamingTarget(), this.deps.getCurrentUser()]);
      return localMayServe(scope, target, user);
    } catch {
      return false;
    }
  }

  /**
   * Local polling with events: `read` at once, on its timer and on each of `events`, at most at
   * the kind's rate and not at all while the page is hidden. What a read returns goes to
   * `deliver` only while the subscription lasts: a read still in flight when it stops must not
   * overwrite what replaced it.
   */
  private poll<T>(
    kind: PollKind,
    read: () => Promise<T>,
    deliver: (value: T) => void,
    events: string[],
    onStatus?: OnFeedStatus,
  ): { stop: Unsubscribe; poke: () => void } {
    let live = true;
    // Failed reads are retried at the next tick; the page hears of the change between working
    // and failing, not of every read.
    let failures = 0;
    let opened = false;
    const poller = new Poller(
      async () => {
        let value: T;
        try {
          value = await read();
        } catch (err) {
          if (!live) return;
          failures++;
          onStatus?.(feedStatus('local', 'reconnecting', { reconnects: failures, error: err instanceof Error ? err.message : String(err) }));
          return;
        }
        if (!live) return;
        if (!opened || failures > 0) onStatus?.(feedStatus('local', 'open', { lastMessageAt: this.deps.now() }));
        opened = true;
        failures = 0;
        deliver(value);
      },
      {
        everyMs: kPollMs[kind],
        minGapMs: kMinGapMs[kind],
        timer: this.timer,
        visibility: this.visibility,
        follow: (poke) => {
          const offs = events.map((e) => this.deps.on(e, poke));
          return () => offs.forEach((off) => off());
        },
      },
    );
    return {
      stop: () => {
        live = false;
        poller.stop();
      },
      poke: () => poller.poke(),
    };
  }

  private async freshLocal(serverName: string, sourceId: string): Promise<LocalLiveSession | undefined> {
    try {
      const res = await this.deps.localLive.getSessions();
      return pickLocalSession(res.sessions ?? [], serverName, sourceId, this.deps.now());
    } catch {
      return undefined;
    }
  }

  sessions(
    scope: PageScope,
    onList: (list: ShownSession[]) => void,
    onStatus?: (s: StreamStatus) => void,
    onError?: (message: string) => void,
  ): Unsubscribe {
    return deferred(async (alive) => {
      let cloud: LiveSession[] = [];
      let local: LocalLiveSession[] = [];
      const emit = () =>
        onList(
          mergeSessions(local, cloud, this.deps.now(), isFresh).map((s) =>
            'lastUpdatedMs' in s
              ? { session: sessionFromLocal(s as LocalLiveSession), origin: 'local' as const, updatedMs: (s as LocalLiveSession).lastUpdatedMs }
              : { session: s as LiveSession, origin: 'cloud' as const, updatedMs: 0 },
          ),
        );
      const offs: Unsubscribe[] = [];
      const scopeMsg = await this.deps.cloudScope(scope).catch((err: unknown) => {
        onError?.(err instanceof Error ? err.message : String(err));
        return undefined;
      });
      if (scopeMsg && this.deps.cachedSessions) {
        const cached = await this.deps.cachedSessions(scopeMsg).catch(() => undefined);
        if (cached && cloud.length === 0 && alive()) {
          cloud = cached;
          emit();
        }
      }
      if (scopeMsg && alive()) {
        offs.push(
          this.deps.streams.sessions.subscribe(
            { scope: scopeMsg },
            {
              onState: (s) => {
                cloud = s.sessions;
                emit();
              },
              onStatus,
            },
          ),
        );
      }
      // The streaming target is saved when the connector starts and the user changes with
      // sign-in and sign-out, so whether local data may serve is asked again after those.
      let allowed: Promise<boolean> | null = null;
      for (const e of kLocalPermissionEvents) offs.push(this.deps.on(e, () => (allowed = null)));
      const read = async () => {
        allowed ??= this.localAllowed(scope);
        if (!(await allowed)) return undefined;
        // A failed read (the desktop gone) keeps what was seen, still judged fresh or not anew.
        const res = await this.deps.localLive.getSessions().catch(() => ({ sessions: local }));
        return res.sessions ?? [];
      };
      // Undefined: local data may not serve, and once its sessions are gone there is nothing to say.
      const deliver = (sessions: LocalLiveSession[] | undefined) => {
        if (sessions === undefined && local.length === 0) return;
        local = sessions ?? [];
        emit();
      };
      offs.push(this.poll('sessions', read, deliver, ['local-live:sessions', 'connector:status']).stop);
      return () => offs.forEach((off) => off());
    });
  }

  /** The table; `onStatus` hears how it is coming (and why not, when it cannot). */
  table(
    scope: PageScope,
    serverName: string,
    sourceId: string,
    onTable: (t: LiveTable, origin: Origin) => void,
    onStatus?: OnFeedStatus,
  ): Unsubscribe {
    return this.choose(
      scope,
      serverName,
      sourceId,
      {
        local: (chosen) =>
          this.poll(
            'table',
            async () => tableFromLocal(await this.deps.localLive.getTable(chosen.serverName, chosen.sourceId)),
            (t) => onTable(t, 'local'),
            ['local-live:table', 'local-live:sessions'],
            onStatus,
          ).stop,
        cloud: (scopeMsg) =>
          this.deps.streams.table.subscribe(
            { scope: scopeMsg, server: serverName, sourceId },
            { onState: (t) => onTable(t, 'cloud'), onStatus: cloudStatus(onStatus) },
          ),
      },
      onStatus,
    );
  }

  positions(
    scope: PageScope,
    serverName: string,
    sourceId: string,
    onPositions: (p: LivePositions, origin: Origin) => void,
    onStatus?: OnFeedStatus,
  ): Unsubscribe {
    return this.choose(
      scope,
      serverName,
      sourceId,
      {
        local: (chosen) =>
          this.poll(
            'positions',
            async () => positionsFromLocal(await this.deps.localLive.getPositions(chosen.serverName, chosen.sourceId)),
            (p) => onPositions(p, 'local'),
            ['local-live:positions', 'local-live:sessions'],
            onStatus,
          ).stop,
        cloud: (scopeMsg) =>
          this.deps.streams.positions.subscribe(
            { scope: scopeMsg, serverName, sourceId },
            { onState: (p) => onPositions(p, 'cloud'), onStatus: cloudStatus(onStatus) },
          ),
      },
      onStatus,
    );
  }

  /** Appends each new batch for `driverIds`; nothing at all while none is given. */
  telemetry(
    scope: PageScope,
    serverName: string,
    sourceId: string,
    driverIds: bigint[],
    onBatch: (samples: LiveTelemetrySample[], origin: Origin) => void,
  ): Unsubscribe {
    const feed = this.telemetryFeed(scope, serverName, sourceId, onBatch);
    feed.setDrivers(driverIds);
    return () => feed.stop();
  }

  /**
   * The telemetry of the drivers last given to `setDrivers`, appended batch by batch; nothing is
   * read while none is given. Locally a driver who joins is read from the first stored sample
   * and the others go on from where they were, so no sample comes twice; the cloud stream is
   * asked again with the new list and sends only what is new for each driver.
   */
  telemetryFeed(
    scope: PageScope,
    serverName: string,
    sourceId: string,
    onBatch: (samples: LiveTelemetrySample[], origin: Origin) => void,
  ): TelemetryFeed {
    let setDrivers: (ids: bigint[]) => void = () => {};
    let wanted: bigint[] = [];
    const stop = this.choose(scope, serverName, sourceId, {
      local: (chosen) => {
        const follower = this.localTelemetry(chosen, (batch) => onBatch(batch, 'local'));
        setDrivers = follower.setDrivers;
        follower.setDrivers(wanted);
        return follower.stop;
      },
      cloud: (scopeMsg) => {
        const follower = this.cloudTelemetry(scopeMsg, serverName, sourceId, (batch) => onBatch(batch, 'cloud'));
        setDrivers = follower.setDrivers;
        follower.setDrivers(wanted);
        return follower.stop;
      },
    });
    return {
      setDrivers: (ids) => {
        wanted = [...ids];
        setDrivers(wanted);
      },
      stop: () => {
        setDrivers = () => {};
        stop();
      },
    };
  }

  private localTelemetry(chosen: LocalLiveSession, onBatch: (samples: LiveTelemetrySample[]) => void): TelemetryFeed {
    const cursor = new TelemetryCursor();
    let poller: { stop: Unsubscribe; poke: () => void } | null = null;
    const read = () =>
      cursor.read((ids, after) => this.deps.localLive.getTelemetrySince(chosen.serverName, chosen.sourceId, ids, after));
    const deliver = (samples: LocalLiveTelemetrySample[]) => samples.length > 0 && onBatch(samples.map(sampleFromLocal));
    return {
      setDrivers: (ids) => {
        const joined = cursor.setDrivers(ids.map(Number));
        if (ids.length === 0) {
          poller?.stop();
          poller = null;
        } else if (!poller) poller = this.poll('telemetry', read, deliver, []);
        else if (joined) poller.poke();
      },
      stop: () => poller?.stop(),
    };
  }

  private cloudTelemetry(
    scopeMsg: Scope,
    serverName: string,
    sourceId: string,
    onBatch: (samples: LiveTelemetrySample[]) => void,
  ): TelemetryFeed {
    let leave: Unsubscribe = () => {};
    // A restarted stream sends each driver's latest sample again: only newer ones are delivered.
    const newest = new Map<bigint, number>();
    const deliver = (batch: LiveTelemetrySample[]) => {
      const fresh = batch.filter((s) => {
        const ms = sampleMs(s);
        if (ms <= (newest.get(s.driverId) ?? -Infinity)) return false;
        newest.set(s.driverId, ms);
        return true;
      });
      if (fresh.length > 0) onBatch(fresh);
    };
    return {
      setDrivers: (driverIds) => {
        for (const id of [...newest.keys()]) if (!driverIds.includes(id)) newest.delete(id);
        const before = leave;
        leave = driverIds.length === 0 ? () => {} : this.deps.streams.telemetry.subscribe({ scope: scopeMsg, serverName, sourceId, driverIds }, { onState: deliver });
        before();
      },
      stop: () => leave(),
    };
  }

  /**
   * One driver's completed laps of the session, oldest first, whole each time. Locally a lap
   * frame changes the table, so a table change is the signal to read them again.
   */
  driverLaps(
    scope: PageScope,
    serverName: string,
    sourceId: string,
    driverId: bigint,
    sessionId: string,
    onLaps: (laps: DriverLap[], origin: Origin) => void,
  ): Unsubscribe {
    return this.choose(scope, serverName, sourceId, {
      local: (chosen) =>
        this.poll(
          'laps',
          async () => driverLapsFromLocal(await this.deps.localLive.getDriverLaps(chosen.serverName, chosen.sourceId, Number(driverId))),
          (laps) => onLaps(laps, 'local'),
          ['local-live:table', 'local-live:sessions'],
        ).stop,
      cloud: (scopeMsg) =>
        this.deps.streams.driverLaps.subscribe(
          { scope: scopeMsg, serverName, driverId, sessionId, sourceId },
          { onState: (laps) => onLaps(laps, 'cloud') },
        ),
    });
  }

  private choose(
    scope: PageScope,
    serverName: string,
    sourceId: string,
    how: { local: (chosen: LocalLiveSession) => Unsubscribe; cloud: (scopeMsg: Scope) => Unsubscribe },
    onStatus?: OnFeedStatus,
  ): Unsubscribe {
    return deferred(async (alive) => {
      const chosen = (await this.localAllowed(scope)) ? await this.freshLocal(serverName, sourceId) : undefined;
      if (!alive()) return () => {};
      if (chosen) {
        onStatus?.(feedStatus('local', 'connecting'));
        return how.local(chosen);
      }
      onStatus?.(feedStatus('cloud', 'connecting'));
      let scopeMsg: Scope;
      try {
        scopeMsg = await this.deps.cloudScope(scope);
      } catch (err) {
        // Without a scope there is no stream to wait for: say so rather than load for ever.
        if (alive()) onStatus?.(feedStatus('cloud', 'error', { error: err instanceof Error ? err.message : String(err) }));
        return () => {};
      }
      return alive() ? how.cloud(scopeMsg) : () => {};
    });
  }
}
