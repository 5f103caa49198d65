import { describe, expect, it } from 'vitest';
import { setupNotice } from './setup';

describe('setup failure notice', () => {
  it.each([
    { err: new Error('get access token: access token is required'), want: { kind: 'signin' } },
    { err: new Error('mint desktop api key: status 500'), want: { kind: 'attention', message: 'mint desktop api key: status 500' } },
    { err: new Error('{"code":"internal","message":"database down"}'), want: { kind: 'attention', message: 'database down' } },
    { err: new Error('{"code":"internal"}'), want: { kind: 'attention', message: 'Telemetry setup could not finish. Try again in a moment.' } },
    { err: new Error(''), want: { kind: 'attention', message: 'Telemetry setup could not finish. Try again in a moment.' } },
  ])('$err.message', ({ err, want }) => {
    expect(setupNotice(err)).toEqual(want);
  });
});
