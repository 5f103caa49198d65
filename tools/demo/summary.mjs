// Prints what the dev cloud received, from its status JSON, and, given the cloud's base URL,
// what its cloud API makes of it (signed in as the development user).
// usage: node summary.mjs http://127.0.0.1:8081/status [http://127.0.0.1:8080]
const url = process.argv[2] ?? "http://127.0.0.1:8081/status";
const cloud = process.argv[3];

const res = await fetch(url);
if (!res.ok) {
  console.error(`summary: ${url} answered ${res.status}`);
  process.exit(1);
}
const st = await res.json();

const num = (v) => (typeof v === "string" ? Number(v) : v ?? 0);
const bytes = (n) =>
  n >= 1 << 20 ? `${(n / (1 << 20)).toFixed(1)} MiB` : n >= 1024 ? `${(n / 1024).toFixed(1)} KiB` : `${n} B`;

const lapsBy = new Map();
for (const l of st.laps ?? []) lapsBy.set(l.serverName, (lapsBy.get(l.serverName) ?? 0) + 1);

console.log("What the dev cloud received");
console.log("");
console.log("Sessions");
const names = Object.keys(st.sessions ?? {}).sort();
if (names.length === 0) console.log("  none");
for (const name of names) {
  const e = st.sessions[name];
  const s = e.session ?? {};
  const drivers = s.drivers ?? [];
  const leader = [...drivers].sort((a, b) => (num(a.place) || 999) - (num(b.place) || 999))[0];
  console.log(
    `  ${name}: ${drivers.length} drivers, track ${JSON.stringify(s.trackName ?? "")}, ` +
      `${e.snapshots} snapshots + ${e.deltas} deltas, ${lapsBy.get(name) ?? 0} laps` +
      (leader ? `, leader ${JSON.stringify(leader.name)} on lap ${num(leader.totalLaps)}` : ""),
  );
}

console.log("");
console.log("Telemetry frames per car (motion/detail)");
const tnames = Object.keys(st.telemetry ?? {}).sort();
if (tnames.length === 0) console.log("  none");
for (const name of tnames) {
  const cars = Object.entries(st.telemetry[name]).sort((a, b) => Number(a[0]) - Number(b[0]));
  let motion = 0;
  let detail = 0;
  const cells = cars.map(([id, c]) => {
    motion += c.motionFrames;
    detail += c.detailFrames;
    return `${id}:${c.motionFrames}/${c.detailFrames}`;
  });
  console.log(`  ${name}: ${cars.length} cars, ${motion} motion + ${detail} detail frames`);
  for (let i = 0; i < cells.length; i += 8) console.log(`    ${cells.slice(i, i + 8).join("  ")}`);
}

console.log("");
console.log("Streams");
for (const [kind, t] of Object.entries(st.streams ?? {})) {
  console.log(`  ${kind}: ${bytes(t.bytes)} in ${t.messages} messages over ${t.opened} calls`);
}

console.log("");
console.log(`Completed laps: ${(st.laps ?? []).length} (duplicates: ${st.duplicateLaps ?? 0})`);
console.log(`Auth probes: ${st.authProbes ?? 0}, auth failures: ${st.authFailures ?? 0}`);
console.log(`Protocol violations: ${st.violationCount ?? 0}`);
for (const v of (st.violations ?? []).slice(0, 10)) {
  console.log(`  ${v.kind} ${JSON.stringify(v.serverName)}: ${v.reason}`);
}
if (cloud) await cloudView(cloud);
process.exit((st.violationCount ?? 0) === 0 ? 0 : 3);

// Signs in the way the desktop does (sign-in page, code exchange), then asks the cloud API.
async function cloudView(base) {
  const page = await fetch(`${base}/auth/login/discord?desktop=1`, { redirect: "manual" });
  const code = new URL(page.headers.get("location")).searchParams.get("code");
  const exchange = await fetch(`${base}/auth/desktop-exchange`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ code }),
  });
  const { at } = await exchange.json();
  const call = async (path, body) => {
    const res = await fetch(`${base}/${path}`, {
      method: "POST",
      headers: { "content-type": "application/json", authorization: `Bearer ${at}` },
      body: JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`${path}: ${res.status} ${await res.text()}`);
    return res.json();
  };
  const own = { scope: { user: {} } };
  const list = await call("stintra.timing.v1.TimingService/ListSessions", { ...own, limit: 20 });
  const ms = (v) => (v ? `${Math.floor(v / 60000)}:${((v % 60000) / 1000).toFixed(3).padStart(6, "0")}` : "-");
  console.log("");
  console.log(`Cloud API: ${list.total ?? 0} session(s) in the development user's space`);
  for (const s of list.sessions ?? []) {
    console.log(`  ${s.serverName} on ${s.trackName}: ${s.driverCount ?? 0} drivers, fastest ${ms(s.fastestLapMs)} by ${s.fastestLapDriver ?? "-"}`);
  }
  const tracks = await call("stintra.laps.v1.LapService/ListTracksWithLaps", own);
  for (const t of tracks.tracks ?? []) console.log(`  lap library ${t.trackName}: ${t.lapCount ?? 0} laps by ${t.driverCount ?? 0} drivers`);
}
