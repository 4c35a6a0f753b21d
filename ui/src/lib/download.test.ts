import { describe, expect, it } from 'vitest';
import { utcFileStamp } from './download';
import { windowDownloadText } from './notices';

describe('utcFileStamp', () => {
  it.each([
    ['2026-12-13T04:40:05.999Z', '2026-12-13T04-40-05'],
    ['2026-12-13T23:59:59+05:00', '2026-12-13T18-59-59'],
    ['0999-01-02T03:04:05Z', '0999-01-02T03-04-05'],
  ])('%s gives %s', (input, stamp) => {
    expect(utcFileStamp(new Date(input))).toBe(stamp);
  });
});

describe('windowDownloadText', () => {
  it.each([
    [{ path: '/home/me/Downloads/norvanta-rules.json', error: null }, 'Saved norvanta-rules.json in /home/me/Downloads'],
    [{ path: '/home/me/Downloads/norvanta-ca (1).pem', error: null }, 'Saved norvanta-ca (1).pem in /home/me/Downloads'],
    [{ path: '/x.har', error: null }, 'Saved x.har in /'],
    [{ path: '/home/me/Downloads/x.har', error: 'No space left on device' }, 'The download failed: No space left on device'],
  ])('%j', (download, text) => {
    expect(windowDownloadText(download)).toBe(text);
  });
});
