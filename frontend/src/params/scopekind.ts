import type { ParamMatcher } from '@sveltejs/kit';

// "/o/<slug>/..." is an organisation's space, "/u/<handle>/..." a driver's.
export const match: ParamMatcher = (param) => param === 'o' || param === 'u';
