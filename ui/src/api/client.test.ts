import { afterEach, describe, expect, it, vi } from 'vitest';
import { api } from './index';
import { invokeCommand, isDesktopShell } from './client';

interface Sent {
  url: string;
  method: string;
  contentType: string | null;
  body: string;
}

function stubBridge(reply: () => Response): Sent[] {
  const sent: Sent[] = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    sent.push({
      url,
      method: init.method ?? 'GET',
      contentType: new Headers(init.headers).get('Content-Type'),
      body: String(init.body),
    });
    return reply();
  });
  return sent;
}

const ok = (text: string) => () => new Response(text, { status: 200 });

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('browser road', () => {
  it.each([
    ['getProxyStatus', () => api.getProxyStatus(), 'get_proxy_status', '{}'],
    ['getMetricsSummary without an id', () => api.getMetricsSummary(), 'get_metrics_summary', '{"sessionId":null}'],
    ['setTrafficNotes without notes', () => api.setTrafficNotes('e1'), 'set_traffic_notes', '{"id":"e1"}'],
    ['setTrafficNotes with null notes', () => api.setTrafficNotes('e1', null), 'set_traffic_notes', '{"id":"e1","notes":null}'],
    [
      'startProxy on a free port',
      () => api.startProxy(0, 's1', true),
      'start_proxy',
      '{"port":0,"sessionId":"s1","enableHttpsInspection":true}',
    ],
    [
      'askAiAssistant fills both ids with null',
      () => api.askAiAssistant('why?'),
      'ask_ai_assistant',
      '{"question":"why?","sessionId":null,"requestId":null}',
    ],
    ['importRules under the key export', () => api.importRules({ rules: [] }), 'import_rules', '{"export":{"rules":[]}}'],
    [
      'listTrafficEvents keeps the record keys',
      () =>
        api.listTrafficEvents({
          session_id: null,
          filter_text: 'status:404',
          sort_field: 'timestamp',
          sort_direction: 'desc',
          offset: 0,
          limit: 200,
        }),
      'list_traffic_events',
      '{"args":{"session_id":null,"filter_text":"status:404","sort_field":"timestamp","sort_direction":"desc","offset":0,"limit":200}}',
    ],
  ])('%s', async (_name, run, command, body) => {
    const sent = stubBridge(ok('null'));
    await run();
    expect(sent).toEqual([{ url: `/api/${command}`, method: 'POST', contentType: 'application/json', body }]);
  });

  it('passes a fresh execution id with every composer send', async () => {
    const sent = stubBridge(ok('{"execution_id":"x","response":null,"error":"boom"}'));
    await api.sendComposerRequest({ method: 'GET' }, null);
    await api.sendComposerRequest({ method: 'GET' });
    const ids = sent.map((s) => JSON.parse(s.body).executionId as string);
    for (const id of ids) expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(ids[0]).not.toBe(ids[1]);
    expect(JSON.parse(sent[1].body)).not.toHaveProperty('environment');
    await api.sendComposerRequest({}, null, 'chosen-id');
    expect(JSON.parse(sent[2].body).executionId).toBe('chosen-id');
  });

  it.each([
    ['a JSON result', ok('{"total":3}'), { total: 3 }],
    ['null for a command without a result', ok('null'), null],
    ['null for an empty body', ok(''), null],
  ])('returns %s', async (_name, reply, expected) => {
    stubBridge(reply);
    await expect(invokeCommand('x')).resolves.toEqual(expected);
  });

  it.each([
    [
      'the command error message',
      () => new Response('{"message":"Unable to load traffic history.","technical_detail":"db"}', { status: 400, statusText: 'Bad Request' }),
      'Unable to load traffic history.',
    ],
    ['the status text for a plain-text refusal', () => new Response('Expected JSON', { status: 415, statusText: 'Unsupported Media Type' }), 'Unsupported Media Type'],
    ['the status text when message is null', () => new Response('{"message":null}', { status: 500, statusText: 'Internal Server Error' }), 'Internal Server Error'],
  ])('fails with %s', async (_name, reply, message) => {
    stubBridge(reply);
    await expect(invokeCommand('x')).rejects.toMatchObject({ message });
  });

  it('keeps the command error\'s technical detail on the error it throws', async () => {
    stubBridge(() => new Response('{"message":"Some rules in that file could not be imported.","technical_detail":"rule 1: missing field `id`"}', { status: 400 }));
    await expect(invokeCommand('import_rules')).rejects.toMatchObject({
      message: 'Some rules in that file could not be imported.',
      technical_detail: 'rule 1: missing field `id`',
    });
  });

  it.each([
    ['send_composer_request', 'The request to send is too large for the browser bridge: the limit is 200 MiB.'],
    ['add_grpc_descriptor', 'The descriptor file is too large for the browser bridge: the limit is 200 MiB.'],
    ['import_har', 'The HAR file is too large for the browser bridge: the limit is 200 MiB.'],
    ['set_traffic_notes', 'The notes are too large for the browser bridge: the limit is 2 MiB.'],
    ['set_ui_layout', 'This request is too large for the browser bridge: the limit is 2 MiB.'],
  ])('names what was too large and the limit when %s is refused with 413', async (command, message) => {
    stubBridge(() => new Response('Failed to buffer the request body: length limit exceeded', { status: 413, statusText: 'Payload Too Large' }));
    await expect(invokeCommand(command)).rejects.toThrow(new Error(message));
  });

  it('lets a failure to reach the bridge through unchanged', async () => {
    const failure = new TypeError('fetch failed');
    vi.stubGlobal('fetch', async () => {
      throw failure;
    });
    await expect(invokeCommand('x')).rejects.toBe(failure);
  });
});

const EVENT_TEXT =
  '{"id":"e1","request":{"body":{"kind":"LOADED","bytes":[104,105],"size_bytes":2}},"response":{"body":{"kind":"EMPTY"}}}';

describe('answers that carry bodies', () => {
  it('reads the bytes of an event or a body from the bridge as byte arrays, as they arrive', async () => {
    // The answer arrives in pieces that split the byte array.
    const pieces = [EVENT_TEXT.slice(0, 50), EVENT_TEXT.slice(50, 57), EVENT_TEXT.slice(57)];
    const sent = stubBridge(
      () =>
        new Response(
          new ReadableStream({
            start(controller) {
              for (const piece of pieces) controller.enqueue(new TextEncoder().encode(piece));
              controller.close();
            },
          }),
          { status: 200 },
        ),
    );
    const event = await api.getTrafficEvent('e1');
    expect(event.request.body).toEqual({ kind: 'LOADED', bytes: new Uint8Array([104, 105]), size_bytes: 2 });
    expect((event.request.body as { bytes: unknown }).bytes).toBeInstanceOf(Uint8Array);
    stubBridge(ok('{"kind":"LOADED","bytes":[1,2,3],"size_bytes":3}'));
    expect(await api.loadTrafficBody('e1', 'response')).toEqual({ kind: 'LOADED', bytes: new Uint8Array([1, 2, 3]), size_bytes: 3 });
    expect(sent[0]).toEqual({ url: '/api/get_traffic_event', method: 'POST', contentType: 'application/json', body: '{"id":"e1"}' });
  });

  it('fails as every other command does', async () => {
    stubBridge(() => new Response('{"message":"Unable to load traffic history.","technical_detail":"not found"}', { status: 404 }));
    await expect(api.getTrafficEvent('e1')).rejects.toMatchObject({ message: 'Unable to load traffic history.', technical_detail: 'not found' });
  });

  it("reads the window's answer the same way, or takes its parsed value from an older channel", async () => {
    const calls: string[] = [];
    const commandError = { message: 'Unable to load traffic history.', technical_detail: 'not found' };
    vi.stubGlobal('window', {
      __NORVANTA__: {
        invoke: async () => {
          throw new Error('not used while the answer is offered');
        },
        invokeAnswer: async (name: string, args: { id: string }) => {
          calls.push(name);
          if (args.id === 'gone') throw commandError;
          return new Response(EVENT_TEXT);
        },
      },
    });
    const event = await api.getTrafficEvent('e1');
    expect((event.request.body as { bytes: unknown }).bytes).toEqual(new Uint8Array([104, 105]));
    expect(calls).toEqual(['get_traffic_event']);
    await expect(api.getTrafficEvent('gone')).rejects.toBe(commandError);
    vi.stubGlobal('window', { __NORVANTA__: { invoke: async () => JSON.parse(EVENT_TEXT) } });
    expect((await api.getTrafficEvent('e1')).request.body).toEqual({ kind: 'LOADED', bytes: [104, 105], size_bytes: 2 });
  });
});

describe('desktop road', () => {
  it('uses the in-page channel when present, checked at every call', async () => {
    const sent = stubBridge(ok('1'));
    vi.stubGlobal('window', {});
    expect(isDesktopShell()).toBe(false);
    const calls: [string, unknown][] = [];
    const commandError = { message: 'Could not stop the proxy.', technical_detail: 'x' };
    vi.stubGlobal('window', {
      __NORVANTA__: {
        invoke: async (name: string, args: unknown) => {
          calls.push([name, args]);
          if (name === 'stop_proxy') throw commandError;
          return 7;
        },
      },
    });
    expect(isDesktopShell()).toBe(true);
    await expect(api.getProxyStatus()).resolves.toBe(7);
    await expect(api.stopProxy()).rejects.toBe(commandError);
    await api.setUiLayout('k', '[1]');
    expect(calls).toEqual([
      ['get_proxy_status', {}],
      ['stop_proxy', {}],
      ['set_ui_layout', { key: 'k', value: '[1]' }],
    ]);
    expect(sent).toEqual([]);
  });
});

describe('wrapper table', () => {
  it('has one method per command, 133 in all', () => {
    expect(Object.keys(api)).toHaveLength(133);
  });
});

describe('heavy reads', () => {
  // A bridge that answers each call only when the test says so.
  function heldBridge() {
    const sent: string[] = [];
    const held: { command: string; answer: () => void }[] = [];
    vi.stubGlobal('fetch', (url: string, init: RequestInit) => {
      const command = url.replace('/api/', '');
      sent.push(command);
      return new Promise<Response>((answer, fail) => {
        held.push({ command, answer: () => answer(new Response(JSON.stringify(command), { status: 200 })) });
        init.signal?.addEventListener('abort', () => fail(new DOMException('aborted', 'AbortError')));
      });
    });
    const answer = async (command: string) => {
      const at = held.findIndex((h) => h.command === command);
      held.splice(at, 1)[0].answer();
      await new Promise((r) => setTimeout(r, 0));
    };
    return { sent, answer };
  }
  const summary = (scope?: AbortSignal) => api.getPerformanceSummary({ session_id: 's1' } as never, scope);
  const hosts = (scope?: AbortSignal) => api.listHostStats({ session_id: 's1' } as never, 50, scope);

  it('sends at most three at once, the next one as one answers, and quick reads beside them at once', async () => {
    const bridge = heldBridge();
    const heavy = ['a', 'b', 'c', 'd', 'e'].map(() => summary());
    expect(bridge.sent).toEqual(Array(3).fill('get_performance_summary'));
    void api.getProxyStatus();
    void api.listSessions();
    expect(bridge.sent.slice(3)).toEqual(['get_proxy_status', 'list_sessions']);
    await bridge.answer('get_performance_summary');
    expect(bridge.sent.filter((c) => c === 'get_performance_summary')).toHaveLength(4);
    await bridge.answer('get_performance_summary');
    await bridge.answer('get_performance_summary');
    await bridge.answer('get_performance_summary');
    await bridge.answer('get_performance_summary');
    expect(await Promise.all(heavy)).toEqual(Array(5).fill('get_performance_summary'));
  });

  it("sends none of a left page's waiting reads, and its answers change nothing", async () => {
    const bridge = heldBridge();
    const left = new AbortController();
    const settled: string[] = [];
    const track = (name: string, call: Promise<unknown>) =>
      call.then(() => settled.push(name), () => settled.push(`${name} failed`));
    ['first', 'second', 'third', 'waiting 1', 'waiting 2'].forEach((name) => track(name, summary(left.signal)));
    await bridge.answer('get_performance_summary'); // "first" answers while the page is shown
    expect(settled).toEqual(['first']);
    expect(bridge.sent).toHaveLength(4);

    left.abort();
    const next = new AbortController();
    track('next page', hosts(next.signal));
    await new Promise((r) => setTimeout(r, 0));
    // The three on the road were let go: the next page's read goes at once, the left page's waiting one never.
    expect(bridge.sent.slice(4)).toEqual(['list_host_stats']);
    expect(settled).toEqual(['first']);
    await bridge.answer('list_host_stats');
    expect(settled).toEqual(['first', 'next page']);
  });

  it('lets go of a replaced load on the desktop road too, where its answer still comes', async () => {
    const answers: (() => void)[] = [];
    vi.stubGlobal('window', {
      __NORVANTA__: { invoke: (command: string) => new Promise((answer) => answers.push(() => answer(command))) },
    });
    const replaced = new AbortController();
    const shown: unknown[] = [];
    for (let i = 0; i < 4; i += 1) void summary(replaced.signal).then((v) => shown.push(v));
    expect(answers).toHaveLength(3);
    replaced.abort();
    answers.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    expect(answers).toHaveLength(2); // the waiting fourth was dropped, not sent
    expect(shown).toEqual([]);
    answers.forEach((answer) => answer());
  });
});
