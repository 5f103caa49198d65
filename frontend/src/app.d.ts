// See https://svelte.dev/docs/kit/types#app.d.ts
declare global {
  namespace App {}
  interface Window {
    __STINTRA_ENV__?: Record<string, string | undefined>;
  }
}

export {};
