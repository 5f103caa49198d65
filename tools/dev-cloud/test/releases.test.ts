// The development release feed: real packages with true checksums, the Velopack index, the
// plain-text list, signatures, and the HTTP answers under the feed's prefix.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash, createPublicKey, generateKeyPairSync, randomBytes, verify } from "node:crypto";
import { once } from "node:events";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import * as http from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { inflateRawSync } from "node:zlib";
import { buildPackage, crc32, DEFAULT_RELEASES, ReleaseFeed, signedPackageMessage, signingKeyFromSeed } from "../src/releases.js";

// The entries of a zip, read from its central directory (independently of how it was written).
function unzip(zip: Buffer): Map<string, Buffer> {
  const end = zip.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  assert.ok(end >= 0, "no end of central directory");
  const count = zip.readUInt16LE(end + 10);
  let at = zip.readUInt32LE(end + 16);
  const files = new Map<string, Buffer>();
  for (let i = 0; i < count; i++) {
    assert.equal(zip.readUInt32LE(at), 0x02014b50);
    const method = zip.readUInt16LE(at + 10);
    const crc = zip.readUInt32LE(at + 16);
    const size = zip.readUInt32LE(at + 20);
    const nameLength = zip.readUInt16LE(at + 28);
    const extra = zip.readUInt16LE(at + 30);
    const comment = zip.readUInt16LE(at + 32);
    const local = zip.readUInt32LE(at + 42);
    const name = zip.subarray(at + 46, at + 46 + nameLength).toString("utf8");
    const dataAt = local + 30 + zip.readUInt16LE(local + 26) + zip.readUInt16LE(local + 28);
    const raw = zip.subarray(dataAt, dataAt + size);
    const data = method === 8 ? inflateRawSync(raw) : Buffer.from(raw);
    assert.equal(crc32(data), crc, `crc of ${name}`);
    files.set(name, data);
    at += 46 + nameLength + extra + comment;
  }
  return files;
}

function sha256(data: Buffer): string {
  return createHash("sha256").update(data).digest("hex").toUpperCase();
}

describe("release packages", () => {
  it("are zips whose manifest names their version", () => {
    const pkg = buildPackage("StintraMonitorApp", "0.3.0-beta.1");
    assert.equal(pkg.fileName, "StintraMonitorApp-0.3.0-beta.1-full.nupkg");
    const files = unzip(pkg.bytes);
    assert.match(files.get("StintraMonitorApp.nuspec")!.toString(), /<version>0\.3\.0-beta\.1<\/version>/);
    assert.match(files.get("StintraMonitorApp.nuspec")!.toString(), /<id>StintraMonitorApp<\/id>/);
    assert.equal(pkg.sha256, sha256(pkg.bytes));
    assert.equal(pkg.sha1, createHash("sha1").update(pkg.bytes).digest("hex").toUpperCase());
  });

  it("are the same bytes every time they are built", () => {
    assert.deepEqual(buildPackage("P", "1.0.0").bytes, buildPackage("P", "1.0.0").bytes);
    assert.notEqual(buildPackage("P", "1.0.0").sha256, buildPackage("P", "1.0.1").sha256);
  });

  it("open in another zip reader", (t) => {
    const dir = mkdtempSync(join(tmpdir(), "releases-test-"));
    try {
      const file = join(dir, "p.nupkg");
      writeFileSync(file, buildPackage("StintraMonitorApp", "0.2.0").bytes);
      let out: string;
      try {
        out = execFileSync("python3", ["-c", "import sys,zipfile;z=zipfile.ZipFile(sys.argv[1]);print(z.testzip());print(z.read('StintraMonitorApp.nuspec').decode())", file]).toString();
      } catch {
        t.skip("python3 is not available");
        return;
      }
      assert.match(out, /^None\n/);
      assert.match(out, /<version>0\.2\.0<\/version>/);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it("are signed over their version and checksum when a key is given", () => {
    const { privateKey, publicKey } = generateKeyPairSync("ed25519");
    const pkg = buildPackage("StintraMonitorApp", "0.2.0", privateKey);
    const message = Buffer.from(signedPackageMessage("0.2.0", pkg.sha256));
    assert.ok(verify(null, message, publicKey, Buffer.from(pkg.signature!, "base64")));
    assert.ok(!verify(null, Buffer.from(signedPackageMessage("0.1.0", pkg.sha256)), publicKey, Buffer.from(pkg.signature!, "base64")));
  });

  it("takes the signing key from a seed and gives the raw public key", () => {
    const seed = randomBytes(32).toString("base64");
    const { privateKey, publicKeyBase64 } = signingKeyFromSeed(seed);
    const raw = Buffer.from(publicKeyBase64, "base64");
    assert.equal(raw.length, 32);
    const spki = createPublicKey(privateKey).export({ format: "der", type: "spki" });
    assert.deepEqual(spki.subarray(spki.length - 32), raw);
    assert.throws(() => signingKeyFromSeed("c2hvcnQ="), /32 bytes/);
  });
});

describe("release feed", () => {
  const feed = new ReleaseFeed();

  it("lists every package of a channel in the Velopack index with its true checksum", () => {
    const index = feed.index("beta");
    assert.deepEqual(
      index.Assets.map((a) => a.Version),
      DEFAULT_RELEASES.beta,
    );
    for (const asset of index.Assets) {
      const pkg = feed.packages("beta").find((p) => p.fileName === asset.FileName)!;
      assert.equal(asset.PackageId, "StintraMonitorApp");
      assert.equal(asset.Type, "Full");
      assert.equal(asset.SHA256, sha256(pkg.bytes));
      assert.equal(asset.Size, pkg.bytes.length);
      assert.equal(asset.Signature, undefined);
    }
  });

  it("writes the plain-text list in the form the application reads", () => {
    const line = /^[0-9a-fA-F]+\s+\S+?-([\w][\w.-]*?)-(full|delta)\.nupkg\s+\d+/;
    const versions = feed
      .legacyList("beta")
      .trimEnd()
      .split("\n")
      .map((l) => line.exec(l)?.[1]);
    assert.deepEqual(versions, DEFAULT_RELEASES.beta);
  });
});

describe("release feed over HTTP", () => {
  const feed = new ReleaseFeed({ releases: { stable: ["0.1.0", "0.2.0"] } });
  let server: http.Server;
  let base: string;

  before(async () => {
    server = http.createServer((req, res) => {
      if (!feed.handle(req, res)) {
        res.writeHead(418);
        res.end();
      }
    });
    server.listen(0, "127.0.0.1");
    await once(server, "listening");
    base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  after(() => server.close());

  it("serves the index, the list and the packages of a channel", async () => {
    const index = await fetch(`${base}/monitor-app/stable/releases.stable.json?x=1`);
    assert.equal(index.status, 200);
    assert.equal(index.headers.get("content-type"), "application/json");
    const { Assets } = (await index.json()) as { Assets: { FileName: string; SHA256: string }[] };
    assert.equal(Assets.length, 2);
    for (const asset of Assets) {
      const res = await fetch(new URL(asset.FileName, `${base}/monitor-app/stable/`));
      assert.equal(res.status, 200);
      assert.equal(sha256(Buffer.from(await res.arrayBuffer())), asset.SHA256);
    }
    const list = await fetch(`${base}/monitor-app/stable/RELEASES`);
    assert.equal(list.status, 200);
    assert.equal(await list.text(), feed.legacyList("stable"));
  });

  it("answers unknown files and channels with 404, other methods with 405, other paths not at all", async () => {
    const cases: [string, string, number][] = [
      ["GET", "/monitor-app/nightly/releases.nightly.json", 404],
      ["GET", "/monitor-app/stable/releases.beta.json", 404],
      ["GET", "/monitor-app/stable/StintraMonitorApp-9.9.9-full.nupkg", 404],
      ["GET", "/monitor-app/stable/../stable/RELEASES", 404],
      ["GET", "/monitor-app/", 404],
      ["POST", "/monitor-app/stable/RELEASES", 405],
      ["HEAD", "/monitor-app/stable/RELEASES", 200],
      ["GET", "/status", 418],
    ];
    for (const [method, path, status] of cases) {
      const res = await new Promise<http.IncomingMessage>((resolve, reject) => {
        // Sent as written: a URL would resolve the dot segments first.
        const req = http.request({ host: "127.0.0.1", port: new URL(base).port, path, method }, resolve);
        req.on("error", reject);
        req.end();
      });
      res.resume();
      assert.equal(res.statusCode, status, `${method} ${path}`);
    }
  });
});
