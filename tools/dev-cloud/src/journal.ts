// The data folder: one append-only file of JSON lines. Every record is written before the
// event loop turns (a microtask after it was appended), so nothing an answer has acknowledged
// is still in memory only; a line torn by a crash is dropped on the next start.
//
// The file is read back a buffer at a time, never as one string (hours of telemetry outgrow the
// longest string V8 makes). Once it has grown past a threshold it is compacted: a snapshot of
// what the records add up to now is written to a temporary file a slice per turn of the event
// loop, the records appended meanwhile (the tail) are copied after it, the file is synced and
// renamed over the journal. A crash at any point leaves one whole journal; an unfinished
// temporary file is removed on the next start.
import { closeSync, existsSync, fstatSync, fsyncSync, mkdirSync, openSync, readFileSync, readSync, renameSync, rmSync, truncateSync, writeFileSync, writeSync } from "node:fs";
import { join } from "node:path";

export interface JournalRecord {
  t: string;
}

export const JOURNAL_FILE = "journal.jsonl";
export const LOCK_FILE = "lock";
export const COMPACTING_FILE = "journal.jsonl.compacting";
// A compaction starts once the journal is this big and twice the size of the last snapshot, so
// that rewriting it costs at most as much again as what was appended since.
export const COMPACT_AT_BYTES = 64 * 1024 * 1024;
// Snapshot text written per turn of the event loop while a compaction runs.
const COMPACT_STEP_BYTES = 1024 * 1024;
// Read back this much at a time.
export const JOURNAL_READ_BYTES = 1024 * 1024;
// Ends the snapshot part of a compacted journal: what follows is the tail. Kept by the journal
// itself, never handed on.
const SNAPSHOT_END = "snapshot-end";
const LF = 0x0a;

export interface JournalOptions {
  compactAtBytes?: number;
  compactStepBytes?: number;
}

// What the journal's records add up to, as records: taken when called, made as iterated.
export type SnapshotSource = () => Iterable<JournalRecord>;

function alive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return (err as NodeJS.ErrnoException).code === "EPERM";
  }
}

// One process per data folder: two writers would interleave their records. A lock left by a
// process that is gone is taken over.
function lock(dir: string): string {
  const path = join(dir, LOCK_FILE);
  for (let attempt = 0; attempt < 2; attempt++) {
    try {
      writeFileSync(path, `${process.pid}\n`, { flag: "wx", mode: 0o600 });
      return path;
    } catch (err) {
      if ((err as NodeJS.ErrnoException).code !== "EEXIST") throw err;
      const holder = Number(readFileSync(path, "utf8").trim());
      if (Number.isInteger(holder) && holder > 0 && alive(holder)) throw new Error(`data folder ${dir} is in use by process ${holder}`);
      rmSync(path, { force: true });
    }
  }
  throw new Error(`cannot lock data folder ${dir}`);
}

// The length of the file up to and with its last line feed.
function wholeLength(fd: number, size: number): number {
  const buf = Buffer.allocUnsafe(Math.min(JOURNAL_READ_BYTES, Math.max(1, size)));
  for (let end = size; end > 0; ) {
    const start = Math.max(0, end - buf.length);
    const n = readSync(fd, buf, 0, end - start, start);
    const i = buf.lastIndexOf(LF, n - 1);
    if (i >= 0) return start + i + 1;
    end = start;
  }
  return 0;
}

function writeAll(fd: number, buf: Buffer, length: number): void {
  for (let done = 0; done < length; ) done += writeSync(fd, buf, done, length - done);
}

// The rename is only durable once the folder is synced; not every system can sync a folder
// (Windows cannot open one), and the rename is atomic without it.
function syncFolder(dir: string): void {
  let fd: number | undefined;
  try {
    fd = openSync(dir, "r");
    fsyncSync(fd);
  } catch {
    // best effort
  } finally {
    if (fd !== undefined) closeSync(fd);
  }
}

interface Compaction {
  fd: number;
  // The journal's size when the snapshot was taken: the tail starts here.
  from: number;
  written: number;
  stopped: boolean;
  done: Promise<void>;
}

export class Journal {
  private pending: string[] = [];
  private scheduled = false;
  private source: SnapshotSource | undefined;
  private compaction: Compaction | null = null;
  // Bytes of the snapshot at the start of the file (0 before the first compaction).
  private snapshotBytes = 0;
  private readonly compactAt: number;
  private readonly stepBytes: number;

  private constructor(
    private readonly dir: string,
    private fd: number,
    private readonly lockPath: string,
    private readonly log: (msg: string) => void,
    // Bytes in the file: what was there when opened, then what was written.
    private size: number,
    private readonly openedSize: number,
    opts: JournalOptions,
  ) {
    this.compactAt = opts.compactAtBytes ?? COMPACT_AT_BYTES;
    this.stepBytes = opts.compactStepBytes ?? COMPACT_STEP_BYTES;
  }

  static open(dir: string, log: (msg: string) => void, opts: JournalOptions = {}): Journal {
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    const lockPath = lock(dir);
    try {
      const path = join(dir, JOURNAL_FILE);
      if (existsSync(join(dir, COMPACTING_FILE))) {
        log("data: removing an unfinished compaction (the journal itself is whole)");
        rmSync(join(dir, COMPACTING_FILE), { force: true });
      }
      const fd = openSync(path, "a+", 0o600);
      const size = fstatSync(fd).size;
      const end = wholeLength(fd, size);
      // A last line without its line feed (a write cut short) is cut off.
      if (end < size) {
        log(`data: dropping a torn last record (${size - end} bytes)`);
        truncateSync(path, end);
      }
      return new Journal(dir, fd, lockPath, log, end, end, opts);
    } catch (err) {
      rmSync(lockPath, { force: true });
      throw err;
    }
  }

  private get path(): string {
    return join(this.dir, JOURNAL_FILE);
  }

  // Hands every whole record the folder held when opened to `apply`, in order, reading a
  // buffer at a time. Returns how many there were.
  replay(apply: (record: JournalRecord) => void): number {
    const fd = openSync(this.path, "r");
    const buf = Buffer.allocUnsafe(JOURNAL_READ_BYTES);
    let carry = Buffer.alloc(0);
    let count = 0;
    let line = 0;
    try {
      for (let pos = 0; pos < this.openedSize; ) {
        const n = readSync(fd, buf, 0, Math.min(buf.length, this.openedSize - pos), pos);
        if (n === 0) break;
        const base = pos - carry.length;
        pos += n;
        const text = carry.length > 0 ? Buffer.concat([carry, buf.subarray(0, n)]) : buf.subarray(0, n);
        let start = 0;
        for (let lf = text.indexOf(LF, start); lf >= 0; lf = text.indexOf(LF, start)) {
          line++;
          if (lf > start) {
            let record: JournalRecord | undefined;
            try {
              record = JSON.parse(text.toString("utf8", start, lf)) as JournalRecord;
            } catch {
              this.log(`data: skipping unreadable record on line ${line}`);
            }
            if (record?.t === SNAPSHOT_END) this.snapshotBytes = base + lf + 1;
            else if (record) {
              apply(record);
              count++;
            }
          }
          start = lf + 1;
        }
        // Copied: the read buffer is filled again.
        carry = Buffer.from(text.subarray(start));
      }
    } finally {
      closeSync(fd);
    }
    return count;
  }

  // Enables compaction, from what `source` gives when it is due.
  compactFrom(source: SnapshotSource): void {
    this.source = source;
  }

  append(record: JournalRecord): void {
    this.pending.push(JSON.stringify(record));
    if (this.scheduled) return;
    this.scheduled = true;
    queueMicrotask(() => this.flush());
  }

  flush(): void {
    this.writePending();
    if (this.compaction === null && this.source && this.size >= Math.max(this.compactAt, 2 * this.snapshotBytes)) void this.compact();
  }

  private writePending(): void {
    this.scheduled = false;
    if (this.pending.length === 0) return;
    const text = this.pending.join("\n") + "\n";
    this.pending = [];
    this.size += writeSync(this.fd, text);
  }

  bytes(): number {
    return this.size;
  }

  compacting(): boolean {
    return this.compaction !== null;
  }

  // Starts a compaction (or joins the running one); settles when it has ended, whether it
  // replaced the journal or, after an error, left it as it was.
  compact(): Promise<void> {
    if (this.compaction) return this.compaction.done;
    const source = this.source;
    if (!source) return Promise.resolve();
    this.writePending();
    const records = source()[Symbol.iterator]();
    const temp = join(this.dir, COMPACTING_FILE);
    let settle!: () => void;
    const c: Compaction = { fd: openSync(temp, "w", 0o600), from: this.size, written: 0, stopped: false, done: new Promise((resolve) => (settle = resolve)) };
    this.compaction = c;
    const step = () => {
      if (c.stopped) return settle();
      try {
        const lines: string[] = [];
        let bytes = 0;
        let finished = false;
        while (bytes < this.stepBytes) {
          const next = records.next();
          if (next.done) {
            finished = true;
            break;
          }
          const text = JSON.stringify(next.value) + "\n";
          lines.push(text);
          bytes += text.length;
        }
        if (lines.length > 0) c.written += writeSync(c.fd, lines.join(""));
        if (!finished) return void setImmediate(step);
        this.finish(c, temp);
      } catch (err) {
        this.log(`data: journal compaction failed, the journal stays as it is: ${err instanceof Error ? err.message : String(err)}`);
        this.abandon(c, temp);
        // Not again until the journal has doubled.
        this.snapshotBytes = this.size;
      }
      settle();
    };
    setImmediate(step);
    return c.done;
  }

  private finish(c: Compaction, temp: string): void {
    this.writePending();
    c.written += writeSync(c.fd, JSON.stringify({ t: SNAPSHOT_END }) + "\n");
    const buf = Buffer.allocUnsafe(JOURNAL_READ_BYTES);
    const fd = openSync(this.path, "r");
    try {
      for (let pos = c.from; pos < this.size; ) {
        const n = readSync(fd, buf, 0, Math.min(buf.length, this.size - pos), pos);
        if (n === 0) throw new Error(`the journal ends at ${pos} bytes, ${this.size} were written`);
        writeAll(c.fd, buf, n);
        pos += n;
      }
    } finally {
      closeSync(fd);
    }
    fsyncSync(c.fd);
    closeSync(c.fd);
    renameSync(temp, this.path);
    syncFolder(this.dir);
    closeSync(this.fd);
    this.fd = openSync(this.path, "a", 0o600);
    const before = this.size;
    this.size = c.written + (before - c.from);
    this.snapshotBytes = c.written;
    this.compaction = null;
    this.log(`data: journal compacted from ${before} to ${this.size} bytes`);
  }

  private abandon(c: Compaction, temp: string): void {
    c.stopped = true;
    this.compaction = null;
    try {
      closeSync(c.fd);
    } catch {
      // already closed
    }
    rmSync(temp, { force: true });
  }

  close(): void {
    if (this.compaction) this.abandon(this.compaction, join(this.dir, COMPACTING_FILE));
    this.writePending();
    closeSync(this.fd);
    rmSync(this.lockPath, { force: true });
  }
}
