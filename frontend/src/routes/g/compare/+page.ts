import { redirect } from '@sveltejs/kit';

// Not offered in the global scope.
export function load() {
  redirect(307, '/g/leaderboards');
}
