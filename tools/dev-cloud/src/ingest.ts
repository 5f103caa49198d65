// The two ingest services: authenticate, then feed every batch to the store.
import { Code, ConnectError, createContextKey, type ConnectRouter, type HandlerContext } from "@connectrpc/connect";
import { SessionService, type LapFrameBatch, type SessionUpdateBatch } from "../gen/stintra/ingest/v1/session_pb.js";
import { TelemetryService, type TelemetrySampleBatch } from "../gen/stintra/ingest/v1/telemetry_pb.js";
import type { KeyOwner } from "./auth.js";
import type { CallInfo, Store } from "./store.js";
import { untilAborted } from "./until_aborted.js";

export const callKey = createContextKey<CallInfo | undefined>(undefined, { description: "ingest call" });

// Connect code names as they travel on the wire ("resource_exhausted").
export function codeName(code: Code): string {
  return Code[code].replace(/[A-Z]/g, (c, i: number) => (i === 0 ? "" : "_") + c.toLowerCase());
}

export function codeFromName(name: string): Code | undefined {
  const n = Number(name);
  if (Number.isInteger(n) && Code[n] !== undefined) return n as Code;
  for (const value of Object.values(Code)) {
    if (typeof value === "number" && codeName(value) === name) return value;
  }
  return undefined;
}

export function apiKeyFrom(authorization: string | undefined): string | undefined {
  if (authorization === undefined || !authorization.startsWith("Apikey ")) return undefined;
  return authorization.slice("Apikey ".length);
}

// Sees every accepted batch after the status store has: the cloud's data store.
export interface IngestSink {
  onSessionBatch(call: CallInfo, batch: SessionUpdateBatch): void;
  onLapBatch(call: CallInfo, batch: LapFrameBatch): void;
  onTelemetryBatch(call: CallInfo, batch: TelemetrySampleBatch): void;
}

export function ingestRoutes(store: Store, keyOwner: (apikey: string) => KeyOwner | undefined, sink: IngestSink | undefined, log: (msg: string) => void) {
  async function serve<T>(requests: AsyncIterable<T>, ctx: HandlerContext, onBatch: (call: CallInfo, batch: T) => void): Promise<object> {
    const call = ctx.values.get(callKey);
    if (!call) throw new ConnectError("call not registered", Code.Internal);
    try {
      // Judged from the headers alone, before a single message is read.
      const key = apiKeyFrom(ctx.requestHeader.get("authorization") ?? undefined);
      const owner = key === undefined ? undefined : keyOwner(key);
      if (owner === undefined) {
        store.rejectAuth();
        throw new ConnectError(key === undefined ? "missing api key" : "api key not accepted", Code.Unauthenticated);
      }
      call.owner = owner;
      store.authorize(call);
      for await (const batch of untilAborted(requests, call.kill.signal)) {
        onBatch(call, batch);
        if (store.readingHeld()) await store.readingAllowed();
      }
      store.finishCall(call, "ok");
      return {};
    } catch (err) {
      const ce = ConnectError.from(err);
      store.finishCall(call, codeName(ce.code));
      throw ce;
    } finally {
      log(`call ${call.id} ${call.kind} server_name=${JSON.stringify(call.serverName)} ended: ${call.result} (${call.messages} messages, ${call.bytes} bytes)`);
    }
  }

  return (router: ConnectRouter) => {
    router.service(SessionService, {
      streamSessionUpdates: (requests, ctx) =>
        serve(requests, ctx, (call, b) => {
          store.onSessionBatch(call, b);
          sink?.onSessionBatch(call, b);
        }),
      streamLapFrames: (requests, ctx) =>
        serve(requests, ctx, (call, b) => {
          const refusal = store.lapRefusal(b);
          if (refusal) throw refusal;
          store.onLapBatch(call, b);
          sink?.onLapBatch(call, b);
        }),
    });
    router.service(TelemetryService, {
      streamTelemetry: (requests, ctx) =>
        serve(requests, ctx, (call, b) => {
          store.onTelemetryBatch(call, b);
          sink?.onTelemetryBatch(call, b);
        }),
    });
  };
}
