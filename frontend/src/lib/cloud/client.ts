import { create, fromJson, toJson, type DescMessage, type MessageInitShape, type MessageShape } from '@bufbuild/protobuf';
import type { DescMethodServerStreaming, DescMethodUnary } from '@bufbuild/protobuf';
import { createClient, type Interceptor, type Transport } from '@connectrpc/connect';
import { createConnectTransport } from '@connectrpc/connect-web';
import { AnalyticsService } from '$gen/stintra/analytics/v1/analytics_pb';
import { GlobalService } from '$gen/stintra/global/v1/global_pb';
import { LapService } from '$gen/stintra/laps/v1/laps_pb';
import { TeamMetadataService, TimingService } from '$gen/stintra/timing/v1/timing_pb';
import { UserService } from '$gen/stintra/user/v1/user_pb';
import type { Authenticator } from './auth';
import { cacheKey, type CacheBridge } from './cache';
import { cachePolicy } from './cached_calls';

// The cloud API as the pages use it: Connect over the API base URL with the protobuf codec, the
// user's token and the live session id on every call, the refresh-once rule, and the read-through
// cache for the calls that have one.

export interface CloudDeps {
  apiUrl: string;
  auth: Authenticator;
  cache: CacheBridge;
  liveSessionId: string;
  fetch?: typeof fetch;
}

export function headerInterceptor(auth: Authenticator, liveSessionId: string): Interceptor {
  return (next) => async (req) => {
    const authorization = await auth.authorization();
    if (authorization) req.header.set('Authorization', authorization);
    else req.header.delete('Authorization');
    if (req.service.typeName === TimingService.typeName) req.header.set('x-live-session-id', liveSessionId);
    return next(req);
  };
}

export class Cloud {
  readonly transport: Transport;
  readonly timing;
  readonly laps;
  readonly analytics;
  readonly global;
  readonly user;
  readonly teams;

  constructor(private readonly deps: CloudDeps) {
    const f = deps.fetch ?? globalThis.fetch.bind(globalThis);
    this.transport = createConnectTransport({
      baseUrl: deps.apiUrl,
      useBinaryFormat: true,
      interceptors: [headerInterceptor(deps.auth, deps.liveSessionId)],
      // Browser credentials (cookies) are never sent.
      fetch: (input, init) => f(input, { ...init, credentials: 'omit' }),
    });
    this.timing = createClient(TimingService, this.transport);
    this.laps = createClient(LapService, this.transport);
    this.analytics = createClient(AnalyticsService, this.transport);
    this.global = createClient(GlobalService, this.transport);
    this.user = createClient(UserService, this.transport);
    this.teams = createClient(TeamMetadataService, this.transport);
  }

  /** A unary call with the auth rule, read from and offered to the cache when it is cached. */
  async unary<I extends DescMessage, O extends DescMessage>(
    method: DescMethodUnary<I, O>,
    input: MessageInitShape<I>,
    signal?: AbortSignal,
  ): Promise<MessageShape<O>> {
    const request = create(method.input, input);
    const policy = cachePolicy(method.parent.typeName, method.name);
    const key = policy ? cacheKey(policy.kind, request) : '';
    if (policy) {
      const cached = await this.deps.cache.get(key);
      if (cached !== undefined) {
        try {
          return fromJson(method.output, cached as never, { ignoreUnknownFields: true });
        } catch {
          // An entry that no longer decodes is fetched again.
        }
      }
    }
    const res = await this.deps.auth.run(() =>
      this.transport.unary(method, signal, undefined, undefined, request),
    );
    if (policy) this.deps.cache.offer(key, policy.kind, toJson(method.output, res.message), policy.ttlMs);
    return res.message;
  }

  /** A server stream's messages (the caller wraps it in the auth rule per attempt). */
  async *serverStream<I extends DescMessage, O extends DescMessage>(
    method: DescMethodServerStreaming<I, O>,
    input: MessageInitShape<I>,
    signal: AbortSignal,
  ): AsyncIterable<MessageShape<O>> {
    const res = await this.transport.stream(
      method,
      signal,
      undefined,
      undefined,
      (async function* () {
        yield create(method.input, input);
      })(),
    );
    yield* res.message;
  }
}

export { TimingService, LapService, AnalyticsService, GlobalService, UserService, TeamMetadataService };
