import { describe, expect, it } from 'vitest';
import { filterTokenProblem, parseFilterTokens, removeFilterToken } from './filterTokens';

describe('parseFilterTokens', () => {
  it.each([
    ['', []],
    ['   ', []],
    ['status:500', [{ key: 'status', value: '500' }]],
    ['  Method:POST   host:api.example.com ', [{ key: 'method', value: 'POST' }, { key: 'host', value: 'api.example.com' }]],
    ['a:b:c', [{ key: 'a', value: 'b:c' }]],
    ['Status: foo', []],
    ['checkout status:404', [{ key: 'status', value: '404' }]],
    [':x', [{ key: '', value: 'x' }]],
  ])('%j', (text, expected) => {
    expect(parseFilterTokens(text)).toEqual(expected);
  });
});

describe('removeFilterToken', () => {
  it.each([
    ['status:500 foo method:GET', 0, 'method:GET'],
    ['status:500 foo method:GET', 1, 'status:500'],
    ['HOST:Example.com type:json', 1, 'host:Example.com'],
    ['status:500', 0, ''],
  ])('%j without token %i gives %j', (text, index, expected) => {
    expect(removeFilterToken(text, index)).toBe(expected);
  });
});

describe('filterTokenProblem', () => {
  it.each([
    ['status:500', false],
    ['status:+404', false],
    ['status:5xx', true],
    ['status:>=400', true],
    ['status:abc', true],
    ['status:65535', false],
    ['status:65536', true],
    ['status:70000', true],
    ['slow:1000', false],
    ['slow:2.5e3', false],
    ['slow:fast', true],
    ['size:1mb', false],
    ['size:500KB', false],
    ['size:12', false],
    ['size:big', true],
    ['method:POST', false],
    ['host:anything', false],
  ])('%s invalid: %s', (text, invalid) => {
    const [token] = parseFilterTokens(text);
    expect(filterTokenProblem(token) !== null).toBe(invalid);
  });
});
