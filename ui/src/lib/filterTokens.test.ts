import { describe, expect, it } from 'vitest';
import { parseFilterTokens, removeFilterToken } from './filterTokens';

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
