// Prints what the dev ingest server received, from its status JSON.
// usage: node summary.mjs http://127.0.0.1:8081/status
const url = process.argv[2] ?? "http://127.0.0.1:8081/status";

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

console.log("What the ingest server received");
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
process.exit((st.violationCount ?? 0) === 0 ? 0 : 3);
