// The development release feed of the desktop application, in the layout of a Velopack update
// server: per channel a release index "releases.<channel>.json", the older plain-text list
// "RELEASES", and the full packages themselves. The packages are real: zip files holding a
// .nuspec manifest with their version, built at start, listed with their true SHA-256 (and SHA-1
// for the plain list). With a signing key, each index entry also carries "Signature": Ed25519
// over "<version>\n<SHA-256 in upper-case hexadecimal>", the text the application verifies.
import { createHash, createPrivateKey, createPublicKey, sign, type KeyObject } from "node:crypto";
import type * as http from "node:http";
import type * as http2 from "node:http2";
import { deflateRawSync } from "node:zlib";

export type ReleaseRequest = http.IncomingMessage | http2.Http2ServerRequest;
export type ReleaseResponse = http.ServerResponse | http2.Http2ServerResponse;

export const RELEASES_PREFIX = "/monitor-app/";
export const PACKAGE_ID = "StintraMonitorApp";

// What each channel offers by default: the desktop build's own version is 0.1.0, so stable shows
// an update offer end to end.
export const DEFAULT_RELEASES: Readonly<Record<string, readonly string[]>> = {
  stable: ["0.1.0", "0.2.0"],
  beta: ["0.2.0", "0.3.0-beta.1"],
  dev: ["0.3.0-dev.1"],
};

export interface ReleaseFeedOptions {
  prefix?: string; // the path the feed lives under, with leading and trailing "/"
  packageId?: string;
  releases?: Readonly<Record<string, readonly string[]>>; // channel -> versions
  signingKey?: KeyObject; // Ed25519 private key
}

export interface BuiltPackage {
  version: string;
  fileName: string;
  bytes: Buffer;
  sha256: string; // upper-case hexadecimal
  sha1: string; // upper-case hexadecimal
  signature?: string; // base64
}

// -- zip ----------------------------------------------------------------------------------------

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

export function crc32(data: Buffer): number {
  let c = 0xffffffff;
  for (const byte of data) c = CRC_TABLE[(c ^ byte) & 0xff]! ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A deflated zip of `files`, byte for byte the same for the same input (fixed timestamps), so a
// package's checksum stays put across restarts.
export function buildZip(files: ReadonlyArray<{ name: string; data: Buffer }>): Buffer {
  const DOS_TIME = 0; // 00:00:00
  const DOS_DATE = (2024 - 1980) << 9 | 1 << 5 | 1; // 2024-01-01
  const locals: Buffer[] = [];
  const centrals: Buffer[] = [];
  let offset = 0;
  for (const file of files) {
    const name = Buffer.from(file.name, "utf8");
    const compressed = deflateRawSync(file.data);
    const crc = crc32(file.data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4); // version needed
    local.writeUInt16LE(0x0800, 6); // UTF-8 names
    local.writeUInt16LE(8, 8); // deflate
    local.writeUInt16LE(DOS_TIME, 10);
    local.writeUInt16LE(DOS_DATE, 12);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(compressed.length, 18);
    local.writeUInt32LE(file.data.length, 22);
    local.writeUInt16LE(name.length, 26);
    local.writeUInt16LE(0, 28);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4); // made by
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt16LE(8, 10);
    central.writeUInt16LE(DOS_TIME, 12);
    central.writeUInt16LE(DOS_DATE, 14);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(compressed.length, 20);
    central.writeUInt32LE(file.data.length, 24);
    central.writeUInt16LE(name.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, name, compressed);
    centrals.push(central, name);
    offset += local.length + name.length + compressed.length;
  }
  const centralSize = centrals.reduce((n, b) => n + b.length, 0);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(files.length, 8);
  end.writeUInt16LE(files.length, 10);
  end.writeUInt32LE(centralSize, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, ...centrals, end]);
}

// -- packages -----------------------------------------------------------------------------------

function escapeXml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

export function nuspec(packageId: string, version: string): string {
  return `<?xml version="1.0" encoding="utf-8"?>
<package xmlns="http://schemas.microsoft.com/packaging/2010/07/nuspec.xsd">
  <metadata>
    <id>${escapeXml(packageId)}</id>
    <version>${escapeXml(version)}</version>
    <title>Stintra</title>
    <authors>Stintra</authors>
    <description>Stintra desktop telemetry app (development package)</description>
  </metadata>
</package>
`;
}

// The message a feed signs for one package.
export function signedPackageMessage(version: string, sha256: string): string {
  return `${version}\n${sha256.toUpperCase()}`;
}

export function buildPackage(packageId: string, version: string, signingKey?: KeyObject): BuiltPackage {
  const bytes = buildZip([
    { name: `${packageId}.nuspec`, data: Buffer.from(nuspec(packageId, version), "utf8") },
    { name: "lib/app/README.txt", data: Buffer.from(`${packageId} ${version}: a development package.\n`, "utf8") },
  ]);
  const sha256 = createHash("sha256").update(bytes).digest("hex").toUpperCase();
  const sha1 = createHash("sha1").update(bytes).digest("hex").toUpperCase();
  const pkg: BuiltPackage = { version, fileName: `${packageId}-${version}-full.nupkg`, bytes, sha256, sha1 };
  if (signingKey) pkg.signature = sign(null, Buffer.from(signedPackageMessage(version, sha256), "utf8"), signingKey).toString("base64");
  return pkg;
}

// An Ed25519 key from a base64 32-byte seed, and its raw public key in base64 (the form the
// application's build setting takes).
export function signingKeyFromSeed(seedBase64: string): { privateKey: KeyObject; publicKeyBase64: string } {
  const seed = Buffer.from(seedBase64, "base64");
  if (seed.length !== 32) throw new Error("the update signing seed must be 32 bytes of base64");
  // PKCS#8 wrapping of a raw Ed25519 seed.
  const der = Buffer.concat([Buffer.from("302e020100300506032b657004220420", "hex"), seed]);
  const privateKey = createPrivateKey({ key: der, format: "der", type: "pkcs8" });
  const spki = createPublicKey(privateKey).export({ format: "der", type: "spki" });
  return { privateKey, publicKeyBase64: spki.subarray(spki.length - 32).toString("base64") };
}

// -- the feed -----------------------------------------------------------------------------------

export class ReleaseFeed {
  readonly prefix: string;
  readonly packageId: string;
  private readonly channels = new Map<string, BuiltPackage[]>();

  constructor(opts: ReleaseFeedOptions = {}) {
    this.prefix = opts.prefix ?? RELEASES_PREFIX;
    this.packageId = opts.packageId ?? PACKAGE_ID;
    for (const [channel, versions] of Object.entries(opts.releases ?? DEFAULT_RELEASES)) {
      this.channels.set(channel, versions.map((v) => buildPackage(this.packageId, v, opts.signingKey)));
    }
  }

  packages(channel: string): readonly BuiltPackage[] {
    return this.channels.get(channel) ?? [];
  }

  // The Velopack release index of a channel.
  index(channel: string): { Assets: Record<string, unknown>[] } {
    return {
      Assets: this.packages(channel).map((p) => ({
        PackageId: this.packageId,
        Version: p.version,
        Type: "Full",
        FileName: p.fileName,
        SHA1: p.sha1,
        SHA256: p.sha256,
        Size: p.bytes.length,
        NotesMarkdown: "",
        ...(p.signature ? { Signature: p.signature } : {}),
      })),
    };
  }

  // The plain-text list: "<SHA-1> <file name> <size>" per package.
  legacyList(channel: string): string {
    return this.packages(channel)
      .map((p) => `${p.sha1} ${p.fileName} ${p.bytes.length}\n`)
      .join("");
  }

  // Answers a request under the prefix; false for any other path (left to the caller).
  handle(req: ReleaseRequest, res: ReleaseResponse): boolean {
    const path = (req.url ?? "").split("?")[0]!;
    if (!path.startsWith(this.prefix)) return false;
    if (req.method !== "GET" && req.method !== "HEAD") {
      reply(res, req, 405, "text/plain", Buffer.from("method not allowed\n"), { allow: "GET, HEAD" });
      return true;
    }
    const found = this.find(decodePath(path.slice(this.prefix.length)));
    if (found) reply(res, req, 200, found.type, found.body);
    else reply(res, req, 404, "text/plain", Buffer.from("not found\n"));
    return true;
  }

  private find(rest: string | undefined): { type: string; body: Buffer } | undefined {
    const parts = rest?.split("/") ?? [];
    if (parts.length !== 2) return undefined;
    const [channel, file] = parts as [string, string];
    if (!this.channels.has(channel)) return undefined;
    if (file === `releases.${channel}.json`) {
      return { type: "application/json", body: Buffer.from(JSON.stringify(this.index(channel), null, 2) + "\n") };
    }
    if (file === "RELEASES") return { type: "text/plain", body: Buffer.from(this.legacyList(channel)) };
    const pkg = this.packages(channel).find((p) => p.fileName === file);
    return pkg ? { type: "application/octet-stream", body: pkg.bytes } : undefined;
  }
}

function decodePath(path: string): string | undefined {
  try {
    return decodeURIComponent(path);
  } catch {
    return undefined;
  }
}

function reply(res: ReleaseResponse, req: ReleaseRequest, status: number, type: string, body: Buffer, extra: Record<string, string> = {}): void {
  (res as http.ServerResponse).writeHead(status, {
    "content-type": type,
    "content-length": String(body.length),
    "cache-control": "no-store",
    ...extra,
  });
  if (req.method === "HEAD") res.end();
  else res.end(body);
}

// The feed the server answers with, built on first use. STINTRA_DEV_UPDATE_SEED (base64 of 32
// bytes) signs the packages with the Ed25519 key of that seed.
let defaultFeed: ReleaseFeed | undefined;

export function defaultReleaseFeed(): ReleaseFeed {
  if (!defaultFeed) {
    const seed = process.env.STINTRA_DEV_UPDATE_SEED;
    defaultFeed = new ReleaseFeed(seed ? { signingKey: signingKeyFromSeed(seed).privateKey } : {});
  }
  return defaultFeed;
}

// For the server's request handler: answers GET/HEAD under "/monitor-app/" and returns true, or
// returns false for every other path.
export function handleReleaseRequest(req: ReleaseRequest, res: ReleaseResponse): boolean {
  const path = req.url ?? "";
  if (!path.startsWith(RELEASES_PREFIX)) return false;
  return defaultReleaseFeed().handle(req, res);
}
