import { create, fromJson } from '@bufbuild/protobuf';
import { LiveSessionsSchema } from '$gen/stintra/timing/v1/live_pb';
import { ScopeSchema, type Scope } from '$gen/stintra/scope/v1/scope_pb';
import type { GetUserResponse, Organization } from '$gen/stintra/user/v1/user_pb';
import { UserService } from '$gen/stintra/user/v1/user_pb';
import { TeamMetadataService } from '$gen/stintra/timing/v1/timing_pb';
import { Authenticator } from './cloud/auth';
import { CacheBridge, cacheKey } from './cloud/cache';
import { Cloud } from './cloud/client';
import { createLiveStreams, type LiveStreams } from './cloud/live_streams';
import { liveSessionId } from './cloud/session_id';
import type { AppConfig } from './config';
import { LiveSource } from './live/source';
import { noTeams, TeamDirectory, type TeamMatcher } from './teams';
import { chooseTransport, Native } from './native/native';
import { nativeServices, type NativeServices } from './native/services';
import { initialConnectorStatus, initialUpdateStatus, normaliseConnectorStatus, normaliseUpdateStatus } from './native/status';
import type { ConnectorStatus, CurrentUser, UpdateStatus } from './native/types';
import { scopeBase, toDesktopScope, type PageScope } from './scope';
import { kMetricUnits, normaliseUnits, type Units } from './units';
import { userHandle } from './start';

// Everything the pages share, made once by the root layout: the native bridge and its typed
// services, the cloud client with its auth and cache, the live streams and the live data source,
// and the state the layouts show (sign-in, user, organisations, scope, connector and update status).

export class AppState {
  readonly native: Native;
  readonly services: NativeServices;
  readonly auth: Authenticator;
  readonly cache: CacheBridge;
  readonly cloud: Cloud;
  readonly streams: LiveStreams;
  readonly live: LiveSource;
  readonly teams: TeamDirectory<PageScope>;

  signedIn = $state(false);
  nativeUser = $state<CurrentUser | null>(null);
  user = $state.raw<GetUserResponse | null>(null);
  orgs = $state.raw<Organization[]>([]);
  scope = $state<PageScope>({ kind: 'global' });
  connector = $state.raw<ConnectorStatus>(initialConnectorStatus);
  update = $state<UpdateStatus>(initialUpdateStatus);
  units = $state.raw<Units>(kMetricUnits);
  /** Why the last sign-in link was refused (an expired or foreign link); empty once signed in. */
  signinError = $state('');
  private readonly orgIds = new Map<string, string>();

  constructor(
    readonly config: AppConfig,
    goto: (path: string) => void,
  ) {
    this.native = new Native(chooseTransport(config.bridgeUrl));
    this.services = nativeServices(this.native);
    this.auth = new Authenticator({
      tokens: this.services.tokens,
      webUrl: config.webUrl,
      fetch: globalThis.fetch.bind(globalThis),
      onSignedOut: () => {
        this.signedIn = false;
        this.user = null;
        goto('/settings');
      },
    });
    this.cache = new CacheBridge(this.native.available ? this.services.cache : null);
    const storage = typeof sessionStorage === 'undefined' ? undefined : sessionStorage;
    this.cloud = new Cloud({ apiUrl: config.apiUrl, auth: this.auth, cache: this.cache, liveSessionId: liveSessionId(storage) });
    this.streams = createLiveStreams(this.cloud, this.auth, this.cache);
    this.live = new LiveSource({
      on: (name, h) => this.native.on(name, h),
      localLive: this.services.localLive,
      getStreamingTarget: () => this.services.config.getStreamingTarget(),
      getCurrentUser: () => this.services.auth.getCurrentUser(),
      streams: this.streams,
      cloudScope: (s) => this.cloudScope(s),
      now: () => Date.now(),
      cachedSessions: async (scope) => {
        const json = await this.cache.get(cacheKey('timing.streamLiveSessions', { scope }));
        return json === undefined ? undefined : fromJson(LiveSessionsSchema, json as never, { ignoreUnknownFields: true }).sessions;
      },
    });
    this.teams = new TeamDirectory(async (scope, ifVersion) =>
      this.cloud.unary(TeamMetadataService.method.listTeamMetadata, { scope: await this.cloudScope(scope), ifVersion }),
    );
    this.follow();
  }

  /** Team names and colours of a scope; none when the list cannot be had. */
  async teamMatcher(scope: PageScope): Promise<TeamMatcher> {
    return this.teams.matcher(scopeBase(scope), scope).catch(() => noTeams);
  }

  private follow(): void {
    const refreshSignIn = () => void this.refreshSignIn();
    this.native.on('auth:signed-in', () => {
      this.signinError = '';
      refreshSignIn();
    });
    this.native.on('auth:signin-failed', (p) => {
      const message = (p as { message?: unknown } | null)?.message;
      this.signinError = typeof message === 'string' && message !== '' ? message : 'Sign-in failed. Sign in again.';
    });
    this.native.on('auth:signed-out', refreshSignIn);
    this.native.on('connector:status', (p) => (this.connector = normaliseConnectorStatus(p)));
    this.native.on('connector:rate', (p) => {
      const rate = normaliseConnectorStatus({ rate: p }).rate;
      this.connector = { ...this.connector, rate, droppedFrames: rate.droppedFrames };
    });
    for (const kind of ['checking', 'ready', 'noupdate', 'error']) {
      this.native.on(`update:${kind}`, (p) => (this.update = normaliseUpdateStatus(p)));
    }
    refreshSignIn();
    void this.services.connector.status().then((s) => (this.connector = normaliseConnectorStatus(s)), () => {});
    void this.services.update.status().then((s) => (this.update = normaliseUpdateStatus(s)), () => {});
    void this.services.config.load().then((p) => (this.units = normaliseUnits(p.units)), () => {});
  }

  /** Shows `units` from now on and keeps them in the desktop preferences. */
  async setUnits(units: Units): Promise<void> {
    this.units = units;
    const prefs = await this.services.config.load();
    await this.services.config.save({ ...prefs, units });
  }

  /** Opens the sign-in page in the system's browser; an earlier refusal no longer applies. */
  async beginSignin(): Promise<void> {
    this.signinError = '';
    await this.services.auth.beginSignin();
  }

  async refreshSignIn(): Promise<void> {
    this.signedIn = await this.services.auth.isSignedIn().catch(() => false);
    this.nativeUser = this.signedIn ? await this.services.auth.getCurrentUser().catch(() => null) : null;
    if (this.signedIn) await this.loadUser();
    else {
      this.user = null;
      this.orgs = [];
    }
  }

  /** The signed-in user and their organisations from the cloud; none when that fails. */
  async loadUser(): Promise<GetUserResponse | null> {
    try {
      this.user = await this.cloud.unary(UserService.method.getUser, {});
      const list = await this.cloud.unary(UserService.method.listOrganizations, {});
      this.orgs = list.organizations;
      for (const o of list.organizations) this.orgIds.set(o.slug, o.id);
    } catch {
      this.user = null;
      this.orgs = [];
    }
    return this.user;
  }

  /** The user's handle from the cloud, or from this PC's sign-in while the cloud cannot be reached. */
  get handle(): string {
    return this.user ? userHandle(this.user) : this.nativeUser?.handle.trim() || this.nativeUser?.id.trim() || '';
  }

  /** The name the title bar shows: nickname, full name, or "Account"; "Sign in" when signed out. */
  get accountLabel(): string {
    if (!this.signedIn) return 'Sign in';
    return this.user?.nickname || this.user?.fullname || this.nativeUser?.name || this.nativeUser?.handle || 'Account';
  }

  /** Entering a scoped page: remember the scope here and in the preferences. */
  enterScope(scope: PageScope): void {
    const same = scopeBase(scope) === scopeBase(this.scope);
    if (!same) this.scope = scope;
    void this.services.config.setLastScope(toDesktopScope(scope)).catch(() => {});
  }

  /** The cloud Scope of a page scope, resolving an organisation's id from its slug once. */
  async cloudScope(scope: PageScope): Promise<Scope> {
    if (scope.kind === 'global') return create(ScopeSchema, { kind: { case: 'global', value: {} } });
    if (scope.kind === 'user') return create(ScopeSchema, { kind: { case: 'user', value: {} } });
    let id = scope.id || this.orgIds.get(scope.slug) || '';
    if (!id) {
      const org = await this.cloud.unary(UserService.method.getOrganizationBySlug, { slug: scope.slug });
      id = org.id;
      if (id) this.orgIds.set(scope.slug, id);
    }
    if (!id) throw new Error(`Cannot apply organization scope without id for slug: ${scope.slug}`);
    return create(ScopeSchema, { kind: { case: 'orgId', value: id } });
  }
}

let current: AppState | null = null;

export function initApp(config: AppConfig, goto: (path: string) => void): AppState {
  current ??= new AppState(config, goto);
  return current;
}

export function app(): AppState {
  if (!current) throw new Error('the app is not started');
  return current;
}
