import { errorMessage } from './native/transport';

// What the setup page says about a failure.

export type SetupNotice =
  | { kind: 'signin' }
  | { kind: 'attention'; message: string };

const kFallback = 'Telemetry setup could not finish. Try again in a moment.';

export function setupNotice(err: unknown): SetupNotice {
  const text = errorMessage(err);
  if (text.includes('access token is required')) return { kind: 'signin' };
  let message = text.trim();
  try {
    const parsed = JSON.parse(message) as { message?: unknown };
    if (parsed && typeof parsed === 'object') message = typeof parsed.message === 'string' ? parsed.message.trim() : '';
  } catch {
    // Plain text stays as it is.
  }
  return { kind: 'attention', message: message || kFallback };
}
