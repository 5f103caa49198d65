import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    // A single-page app: every route is rendered in the window, and the host serves
    // index.html for any path it does not know.
    adapter: adapter({ pages: 'build', assets: 'build', fallback: 'index.html', strict: true }),
    version: { name: process.env.STINTRA_BUILD_VERSION ?? 'dev', pollInterval: 0 },
    alias: { $gen: 'src/gen' },
  },
};

export default config;
