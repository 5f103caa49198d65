import { describe, expect, it } from 'vitest';
import { resolveConfig } from './config';

const full = {
  PUBLIC_API_URL: 'http://api.test/',
  PUBLIC_ADMIN_URL: 'http://admin.test',
  PUBLIC_WEB_URL: 'http://web.test',
  PUBLIC_APP_URL: 'http://app.test',
};

describe('front-end configuration', () => {
  it('takes each name from the first source where it is not blank', () => {
    const cfg = resolveConfig([{ PUBLIC_API_URL: '  ', bridge: 'ws://127.0.0.1:9/?token=t' }, full]);
    expect(cfg).toEqual({
      apiUrl: 'http://api.test',
      adminUrl: 'http://admin.test',
      webUrl: 'http://web.test',
      appUrl: 'http://app.test',
      bridgeUrl: 'ws://127.0.0.1:9/?token=t',
    });
  });

  it.each(['PUBLIC_API_URL', 'PUBLIC_ADMIN_URL', 'PUBLIC_WEB_URL', 'PUBLIC_APP_URL'])('stops the start without %s', (name) => {
    expect(() => resolveConfig([{ ...full, [name]: ' ' }])).toThrow(`missing required desktop runtime env ${name}`);
  });
});
