import { describe, expect, it } from 'vitest';
import { defaultColumns, moveColumn, parseStoredColumns, parseStoredWidths, visibleRowRange } from './columns';

const ids = (cols: { id: string }[]) => cols.map((c) => c.id).join(',');

describe('moveColumn', () => {
  it.each([
    ['method', 'host', 'status,host,method,path,type,size,duration,protocol'],
    ['host', 'method', 'host,method,status,path,type,size,duration,protocol'],
    ['protocol', 'method', 'protocol,method,status,host,path,type,size,duration'],
    ['path', 'path', 'method,status,host,path,type,size,duration,protocol'],
    ['nope', 'path', 'method,status,host,path,type,size,duration,protocol'],
  ])('dragging %s onto %s', (from, to, expected) => {
    expect(ids(moveColumn(defaultColumns(), from, to))).toBe(expected);
  });

  it('counts hidden columns when placing the moved one', () => {
    const cols = defaultColumns().map((c) => (c.id === 'status' ? { ...c, visible: false } : c));
    expect(ids(moveColumn(cols, 'host', 'method'))).toBe('host,method,status,path,type,size,duration,protocol');
  });
});

describe('stored layouts', () => {
  it('writes the defaults in the stored form', () => {
    expect(JSON.stringify(defaultColumns()).startsWith('[{"id":"method","visible":true,"width":110}')).toBe(true);
    expect(defaultColumns().find((c) => c.id === 'path')?.width).toBe(260);
  });

  it.each([
    [null, null],
    ['not json', null],
    ['[]', null],
    ['{"id":"method"}', null],
    ['[null]', null],
    ['[{"id":"assistant","visible":true,"width":90}]', null],
    ['[{"id":"host","visible":"yes","width":90}]', null],
    ['[{"id":"host","visible":true,"width":0}]', null],
    ['[{"id":"host","visible":true}]', null],
    ['[{"id":"host","visible":true,"width":90},{"id":"host","visible":false,"width":90}]', null],
  ])('columns %j are ignored', (text, expected) => {
    expect(parseStoredColumns(text)).toEqual(expected);
  });

  it('takes a valid list in its order and adds the default columns it lacks at the end', () => {
    const taken = parseStoredColumns('[{"id":"host","visible":false,"width":90,"extra":1},{"id":"method","visible":true,"width":70}]');
    expect(taken?.slice(0, 2)).toEqual([
      { id: 'host', visible: false, width: 90 },
      { id: 'method', visible: true, width: 70 },
    ]);
    expect(ids(taken ?? [])).toBe('host,method,status,path,type,size,duration,protocol');
  });

  it.each([
    ['[300]', null],
    ['[1,2,3]', null],
    ['[300,500]', [300, 500]],
    ['garbage', null],
    [null, null],
  ])('panel widths %j', (text, expected) => {
    expect(parseStoredWidths(text, 2)).toEqual(expected);
  });
});

describe('visibleRowRange', () => {
  it.each([
    [0, 480, 10000, 0, 32],
    [3000, 480, 10000, 92, 124],
    [0, 480, 5, 0, 5],
    [299700, 480, 10000, 9982, 10000],
  ])('offset %i, height %i, %i rows', (top, height, count, first, last) => {
    expect(visibleRowRange(top, height, count)).toEqual({ first, last });
  });
});
