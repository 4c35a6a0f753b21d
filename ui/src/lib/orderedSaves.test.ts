import { describe, expect, it } from 'vitest';
import { latestAnswerOnly, orderedSaves } from './orderedSaves';

// A back end whose saves answer only when the test says so, in any order.
function heldBackEnd() {
  const sent: string[] = [];
  const pending: { value: string; answer: () => void; fail: (e: Error) => void }[] = [];
  const store = (value: string) =>
    new Promise<void>((answer, fail) => {
      sent.push(value);
      pending.push({ value, answer, fail });
    });
  const answer = async (value: string, error?: Error) => {
    const at = pending.findIndex((p) => p.value === value);
    const [save] = pending.splice(at, 1);
    if (error) save.fail(error);
    else save.answer();
    await new Promise((r) => setTimeout(r, 0));
  };
  return { sent, pending, store, answer };
}

describe('orderedSaves', () => {
  it('sends one save of a record at a time, the ones asked for meanwhile merged into the latest', async () => {
    const back = heldBackEnd();
    const save = orderedSaves(back.store);
    const answers = ['A', 'An', 'Ann'].map((value) => save('env', value));
    expect(back.sent).toEqual(['A']);
    await back.answer('A');
    expect(back.sent).toEqual(['A', 'Ann']);
    await back.answer('Ann');
    expect(await Promise.all(answers)).toEqual([
      { latest: false, stored: true },
      { latest: false, stored: false },
      { latest: true, stored: true },
    ]);
  });

  it('lets saves of different records go side by side', () => {
    const back = heldBackEnd();
    const save = orderedSaves(back.store);
    void save('one', 'a');
    void save('two', 'b');
    expect(back.sent).toEqual(['a', 'b']);
  });

  it('starts afresh once a record has no save on the road', async () => {
    const back = heldBackEnd();
    const save = orderedSaves(back.store);
    const first = save('env', 'A');
    await back.answer('A');
    expect(await first).toEqual({ latest: true, stored: true });
    void save('env', 'B');
    expect(back.sent).toEqual(['A', 'B']);
  });

  it.each([
    ['the last save fails: its caller hears of it', ['A'], 'A', 'rejects'],
    ['a save followed by a newer one fails: the newer one goes and answers', ['A', 'An'], 'A', 'newer answers'],
  ])('%s', async (_name, values, failing, expected) => {
    const back = heldBackEnd();
    const save = orderedSaves(back.store);
    const answers = values.map((value) => save('env', value).catch((e: Error) => e.message));
    await back.answer(failing, new Error('database is locked'));
    if (expected === 'rejects') {
      expect(await answers[0]).toBe('database is locked');
      return;
    }
    expect(await answers[0]).toEqual({ latest: false, stored: false });
    expect(back.sent).toEqual(['A', 'An']);
    await back.answer('An');
    expect(await answers[1]).toEqual({ latest: true, stored: true });
  });
});

describe('latestAnswerOnly', () => {
  it('keeps only the answer of the request made last, whatever order they answer in', async () => {
    const answerOf = latestAnswerOnly();
    let answerOlder: (v: string) => void = () => undefined;
    const older = answerOf(new Promise<string>((r) => (answerOlder = r)));
    const newer = answerOf(Promise.resolve('Ann'));
    expect(await newer).toEqual({ latest: true, value: 'Ann' });
    answerOlder('An');
    expect(await older).toEqual({ latest: false, value: 'An' });
  });
});
