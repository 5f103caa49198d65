import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { setFlagsFromString } from "node:v8";
import { runInNewContext } from "node:vm";
import { untilAborted } from "../src/until_aborted.js";

setFlagsFromString("--expose-gc");
const collectGarbage = runInNewContext("gc") as () => void;

const nextTurn = () => new Promise<void>((resolve) => setImmediate(resolve));

// Yields `values`, then waits until `release` resolves, like a stream that went silent.
async function* silentAfter<T>(values: Iterable<T>, release: Promise<void>): AsyncGenerator<T> {
  yield* values;
  await release;
}

describe("untilAborted", () => {
  it("yields the source's values in order and ends with it", async () => {
    const seen: number[] = [];
    for await (const v of untilAborted(silentAfter([1, 2, 3], Promise.resolve()), new AbortController().signal)) seen.push(v);
    assert.deepEqual(seen, [1, 2, 3]);
  });

  it("throws the abort reason while a read is pending, and at once when already aborted", async () => {
    const ctl = new AbortController();
    const it = untilAborted(silentAfter([1], new Promise<void>(() => undefined)), ctl.signal);
    assert.deepEqual(await it.next(), { value: 1, done: false });
    const pending = it.next();
    ctl.abort(new Error("call killed"));
    await assert.rejects(pending, /call killed/);

    const before = new AbortController();
    before.abort(new Error("already gone"));
    await assert.rejects(untilAborted(silentAfter([1], Promise.resolve()), before.signal).next(), /already gone/);
  });

  it("keeps none of the values it has handed out while the stream stays open", async () => {
    let release!: () => void;
    const silence = new Promise<void>((resolve) => (release = resolve));
    const refs: WeakRef<object>[] = [];
    function* batches() {
      for (let i = 0; i < 50; i++) {
        const batch = { samples: new Array<number>(10_000).fill(i) };
        refs.push(new WeakRef(batch));
        yield batch;
      }
    }
    const it = untilAborted(silentAfter(batches(), silence), new AbortController().signal);
    for (let i = 0; i < 50; i++) await it.next();
    const pending = it.next(); // the stream is open and silent
    await nextTurn();
    collectGarbage();
    await nextTurn();
    const kept = refs.filter((r) => r.deref() !== undefined).length;
    assert.ok(kept <= 2, `${kept} of 50 batches still reachable`);
    release();
    assert.equal((await pending).done, true);
  });
});
