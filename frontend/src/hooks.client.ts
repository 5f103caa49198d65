import { rememberQueryEnv } from '$lib/config';

// The start URL's settings are kept before any route runs: a redirecting route drops the query.
rememberQueryEnv();
