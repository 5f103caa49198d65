import { describe, expect, it } from 'vitest';
import { Resource } from './resource.svelte';

describe('Resource', () => {
  it('loads again what the last load asked for', async () => {
    let calls = 0;
    const r = new Resource<number>();
    const loader = async () => {
      calls++;
      if (calls === 1) throw new Error('the cloud is away');
      return 42;
    };
    await r.load(loader);
    expect(r.error).toBe('the cloud is away');
    await r.reload();
    expect(calls).toBe(2);
    expect(r.error).toBe('');
    expect(r.value).toBe(42);
  });

  it('does nothing before anything was loaded', async () => {
    const r = new Resource<number>();
    await r.reload();
    expect(r.value).toBeUndefined();
    expect(r.loading).toBe(false);
  });
});
