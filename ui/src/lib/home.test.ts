import { describe, expect, it } from 'vitest';
import {
  EXAMPLE_DOMAIN,
  addressPort,
  checkTrackableDomain,
  formatDataSize,
  hostMatchesDomain,
  normalizeDomain,
  pathAfterAuthority,
  splitRecentEvents,
  statusTone,
} from './home';

describe('normalizeDomain', () => {
  it.each([
    ['  HTTPS://User:Pw@WWW.Example.COM:8443/a/b?q=1#frag  ', 'example.com'],
    ['example.com', 'example.com'],
    ['//cdn.example.com/x', 'cdn.example.com'],
    ['git+ssh://host.example.org', 'host.example.org'],
    ['a@b@shop.example.net', 'shop.example.net'],
    ['localhost:3000', 'localhost'],
    ['www.www.example.com', 'www.example.com'],
    ['example.com:', 'example.com:'],
    ['   ', ''],
  ])('%j gives %j', (input, expected) => {
    expect(normalizeDomain(input)).toBe(expected);
  });
});

describe('checkTrackableDomain', () => {
  const valid = `Enter a valid domain, for example: ${EXAMPLE_DOMAIN}`;
  it.each([
    ['', `Enter a domain, for example: ${EXAMPLE_DOMAIN}`],
    ['localhost', `localhost isn't a trackable domain — try a real website like ${EXAMPLE_DOMAIN}`],
    ['localhost:abc', `localhost isn't a trackable domain — try a real website like ${EXAMPLE_DOMAIN}`],
    ['192.168.0.1', `IP addresses aren't supported yet — enter a domain name like ${EXAMPLE_DOMAIN}`],
    ['999.999.999.999', `IP addresses aren't supported yet — enter a domain name like ${EXAMPLE_DOMAIN}`],
    ['my_host.example.com', valid],
    ['-bad.example.com', valid],
    ['bad-.example.com', valid],
    ['example', valid],
    ['example.c0m', valid],
    ['bücher.de', valid],
    ['example.c', valid],
    [`${'a'.repeat(64)}.com`, valid],
  ])('%j is refused with %j', (domain, reason) => {
    expect(checkTrackableDomain(domain)).toEqual({ ok: false, reason });
  });

  it.each(['example.com', 'localhost.example.com', 'a.b.c.example.museum', `${'a'.repeat(63)}.io`, 'x-1.co'])(
    '%j is accepted',
    (domain) => {
      expect(checkTrackableDomain(domain)).toEqual({ ok: true });
    },
  );
});

describe('which hosts belong to the site', () => {
  it.each([
    ['www.example.com', 'example.com', false, true],
    ['WWW.EXAMPLE.COM', 'example.com', false, true],
    ['api.example.com', 'example.com', false, false],
    ['api.example.com', 'example.com', true, true],
    ['notexample.com', 'example.com', true, false],
    ['example.com.evil.net', 'example.com', true, false],
  ])('%s for %s (subdomains %s): %s', (host, domain, subdomains, expected) => {
    expect(hostMatchesDomain(host, domain, subdomains)).toBe(expected);
  });

  it('keeps the site in order and at most five others', () => {
    const events = ['a.x.com', 'x.com', 'o1.net', 'o2.net', 'www.x.com', 'o3.net', 'o4.net', 'o5.net', 'o6.net'].map(
      (host) => ({ request: { host } }),
    );
    const { matching, unrelated } = splitRecentEvents(events, 'x.com', false);
    expect(matching.map((e) => e.request.host)).toEqual(['x.com', 'www.x.com']);
    expect(unrelated.map((e) => e.request.host)).toEqual(['a.x.com', 'o1.net', 'o2.net', 'o3.net', 'o4.net']);
  });
});

describe('tracking view formats', () => {
  it.each([
    [undefined, '0 B'],
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1048576, '1.0 MB'],
    [5 * 1073741824, '5120.0 MB'],
  ])('data size %o is %s', (bytes, expected) => {
    expect(formatDataSize(bytes)).toBe(expected);
  });

  it.each([
    ['127.0.0.1:51234', 51234],
    ['[::1]:8080', 8080],
  ])('port of %s is %d', (address, port) => {
    expect(addressPort(address)).toBe(port);
  });

  it.each([
    ['https://example.com/a/b?c=1', '/a/b?c=1'],
    ['http://example.com:8080?q', '?q'],
    ['https://example.com', ''],
  ])('path of %s is %j', (url, path) => {
    expect(pathAfterAuthority(url)).toBe(path);
  });

  it.each([
    [null, 'text-slate-400'],
    [0, 'text-emerald-600'],
    [302, 'text-emerald-600'],
    [404, 'text-amber-600'],
    [503, 'text-rose-600'],
  ])('status %o is %s', (status, tone) => {
    expect(statusTone(status)).toBe(tone);
  });
});
