// The data folder: one append-only file of JSON lines. Every record is written before the
// event loop turns (a microtask after it was appended), so nothing an answer has acknowledged
// is still in memory only; a line torn by a crash is dropped on the next start.
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, rmSync, truncateSync, writeFileSync, writeSync } from "node:fs";
import { join } from "node:path";

export interface JournalRecord {
  t: string;
}

export const JOURNAL_FILE = "journal.jsonl";
export const LOCK_FILE = "lock";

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

export class Journal {
  private pending: string[] = [];
  private scheduled = false;
  private loaded: JournalRecord[];

  private constructor(
    private readonly fd: number,
    private readonly lockPath: string,
    loaded: JournalRecord[],
  ) {
    this.loaded = loaded;
  }

  static open(dir: string, log: (msg: string) => void): Journal {
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    const lockPath = lock(dir);
    try {
      const path = join(dir, JOURNAL_FILE);
      const records = existsSync(path) ? Journal.read(path, log) : [];
      return new Journal(openSync(path, "a", 0o600), lockPath, records);
    } catch (err) {
      rmSync(lockPath, { force: true });
      throw err;
    }
  }

  // Every whole record; a last line without its line feed (a write cut short) is cut off.
  private static read(path: string, log: (msg: string) => void): JournalRecord[] {
    const text = readFileSync(path, "utf8");
    const end = text.lastIndexOf("\n") + 1;
    if (end < text.length) {
      log(`data: dropping a torn last record (${text.length - end} bytes)`);
      truncateSync(path, Buffer.byteLength(text.slice(0, end)));
    }
    const records: JournalRecord[] = [];
    for (const [i, line] of text.slice(0, end).split("\n").entries()) {
      if (line === "") continue;
      try {
        records.push(JSON.parse(line) as JournalRecord);
      } catch {
        log(`data: skipping unreadable record on line ${i + 1}`);
      }
    }
    return records;
  }

  // What the folder held when opened; handed over once, so that it is not kept twice.
  takeRecords(): JournalRecord[] {
    const records = this.loaded;
    this.loaded = [];
    return records;
  }

  append(record: JournalRecord): void {
    this.pending.push(JSON.stringify(record));
    if (this.scheduled) return;
    this.scheduled = true;
    queueMicrotask(() => this.flush());
  }

  flush(): void {
    this.scheduled = false;
    if (this.pending.length === 0) return;
    const text = this.pending.join("\n") + "\n";
    this.pending = [];
    writeSync(this.fd, text);
  }

  close(): void {
    this.flush();
    closeSync(this.fd);
    rmSync(this.lockPath, { force: true });
  }
}
