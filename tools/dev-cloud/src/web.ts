// The web site's sign-in side, as the desktop application sees it: the sign-in page that hands a
// one-time code to the application through a "stintra://" link, the code exchange and the token
// refresh. Plain HTTP with JSON bodies, on the same port as the Connect services.
import type * as http from "node:http";
import type * as http2 from "node:http2";
import { type Auth, DEV_USER, type User, userByHandle } from "./auth.js";

export type WebRequest = http.IncomingMessage | http2.Http2ServerRequest;
export type WebResponse = http.ServerResponse | http2.Http2ServerResponse;

const MAX_BODY_BYTES = 16 * 1024;
export const CALLBACK_URL = "stintra://auth/callback";

class HttpError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

async function readJson(req: WebRequest): Promise<Record<string, unknown>> {
  const chunks: Buffer[] = [];
  let size = 0;
  for await (const chunk of req as AsyncIterable<Buffer>) {
    size += chunk.length;
    if (size > MAX_BODY_BYTES) throw new HttpError(413, "body too large");
    chunks.push(chunk);
  }
  let body: unknown;
  try {
    body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  } catch {
    throw new HttpError(400, "body is not JSON");
  }
  if (typeof body !== "object" || body === null || Array.isArray(body)) throw new HttpError(400, "body is not a JSON object");
  return body as Record<string, unknown>;
}

function stringField(body: Record<string, unknown>, name: string): string {
  const v = body[name];
  if (typeof v !== "string" || v.trim() === "") throw new HttpError(400, `"${name}" is required`);
  return v.trim();
}

function optionalStringField(body: Record<string, unknown>, name: string): string | undefined {
  const v = body[name];
  if (v === undefined || v === null) return undefined;
  if (typeof v !== "string") throw new HttpError(400, `"${name}" must be a string`);
  return v;
}

// The PKCE challenge a sign-in began with (RFC 7636, S256 only); none when it gave none.
function signinChallenge(url: URL): string | undefined {
  const challenge = url.searchParams.get("code_challenge");
  if (challenge === null) return undefined;
  if (url.searchParams.get("code_challenge_method") !== "S256") throw new HttpError(400, "code_challenge_method must be S256");
  if (!/^[A-Za-z0-9_-]{43}$/.test(challenge)) throw new HttpError(400, "code_challenge is not an S256 challenge");
  return challenge;
}

function sendJson(res: WebResponse, status: number, body: unknown): void {
  (res as http.ServerResponse).writeHead(status, { "content-type": "application/json", "cache-control": "no-store" });
  res.end(JSON.stringify(body) + "\n");
}

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function userJson(user: User) {
  return { id: user.id, handle: user.nickname, name: user.fullname };
}

// GET /auth/login/discord?desktop=1[&user=HANDLE][&state=S][&code_challenge=C&code_challenge_method=S256]:
// signs the development user (or a seeded user named by handle or id) in at once and redirects
// to the callback link, which carries the sign-in's state back. The page body carries the same
// link for browsers that do not follow a redirect to a custom scheme.
function loginPage(auth: Auth, url: URL, res: WebResponse): void {
  if (url.searchParams.get("desktop") !== "1") throw new HttpError(400, "only the desktop sign-in (desktop=1) is served here");
  const wanted = url.searchParams.get("user");
  const user = wanted ? userByHandle(wanted) : DEV_USER;
  if (!user) throw new HttpError(404, `no user "${wanted}"`);
  const callback = new URLSearchParams({ code: auth.issueCode(user.id, signinChallenge(url)) });
  const state = url.searchParams.get("state");
  if (state !== null) callback.set("state", state);
  const link = `${CALLBACK_URL}?${callback}`;
  const page = `<!doctype html>
<html><head><meta charset="utf-8"><title>Stintra sign-in</title>
<meta http-equiv="refresh" content="0;url=${escapeHtml(link)}"></head>
<body><p>Signed in as ${escapeHtml(user.fullname)}. <a id="callback" href="${escapeHtml(link)}">Return to Stintra</a></p></body></html>
`;
  (res as http.ServerResponse).writeHead(302, { location: link, "content-type": "text/html; charset=utf-8", "cache-control": "no-store" });
  res.end(page);
}

async function exchange(auth: Auth, req: WebRequest, res: WebResponse): Promise<void> {
  const body = await readJson(req);
  const result = auth.exchangeCode(stringField(body, "code"), optionalStringField(body, "code_verifier"));
  if (!result) throw new HttpError(401, "invalid or expired code");
  const { tokens, user } = result;
  sendJson(res, 200, { ...tokens, user: userJson(user), userId: user.id, handle: user.nickname, name: user.fullname });
}

async function refresh(auth: Auth, req: WebRequest, res: WebResponse): Promise<void> {
  const tokens = auth.refreshTokens(stringField(await readJson(req), "refresh_token"));
  if (!tokens) throw new HttpError(401, "invalid or expired refresh token");
  sendJson(res, 200, tokens);
}

const ROUTES: Record<string, string> = {
  "/auth/login/discord": "GET",
  "/auth/desktop-exchange": "POST",
  "/auth/desktop-refresh": "POST",
};

// Answers the request when it is one of ours; false leaves it to the caller.
export async function serveWeb(auth: Auth, req: WebRequest, res: WebResponse, log: (msg: string) => void): Promise<boolean> {
  const url = new URL(req.url ?? "/", "http://web");
  const method = ROUTES[url.pathname];
  if (method === undefined) return false;
  try {
    if (req.method !== method) throw new HttpError(405, `${req.method} not allowed on ${url.pathname}`);
    if (url.pathname === "/auth/login/discord") loginPage(auth, url, res);
    else if (url.pathname === "/auth/desktop-exchange") await exchange(auth, req, res);
    else await refresh(auth, req, res);
    log(`web: ${req.method} ${url.pathname} ok`);
  } catch (err) {
    const status = err instanceof HttpError ? err.status : 500;
    const message = err instanceof Error ? err.message : String(err);
    log(`web: ${req.method} ${url.pathname} ${status}: ${message}`);
    if (!res.headersSent) sendJson(res, status, { error: message });
    else res.end();
  }
  return true;
}
