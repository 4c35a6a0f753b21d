// Saves of one record, one after another: an editor that saves on every keystroke sends several saves
// of the same record in quick succession, and two of them on the road at once can be stored in either
// order (one that waits for the database's lock can land after a later one), leaving an older value.
// Here a save of a record starts only once the previous save of that record has answered, and the
// saves asked for meanwhile are merged into the latest value: the back end gets the values in the
// order typed and ends with the last one. Only the answer of a record's last save is reported as such,
// so that an older save's answer never overwrites what came after it.

// `latest` is false when a newer save of the record was asked for before this one answered (or
// while it waited, in which case it was never sent): its caller leaves what it shows alone. `stored`
// tells whether this value was sent and stored.
export interface SaveAnswer {
  latest: boolean;
  stored: boolean;
}

interface Waiting<T> {
  value: T;
  answer: (outcome: SaveAnswer) => void;
  fail: (error: unknown) => void;
}

interface Chain<T> {
  next: Waiting<T> | null; // the save asked for while one is on the road
}

export type OrderedSave<T> = (key: string, value: T) => Promise<SaveAnswer>;

// `store` sends one save to the back end. A failure of the record's last save rejects its promise;
// a failure of a save that a newer one follows resolves as not the latest (the newer save carries
// the whole record, the failed change with it).
export function orderedSaves<T>(store: (value: T, key: string) => Promise<unknown>): OrderedSave<T> {
  const chains = new Map<string, Chain<T>>();

  const send = (key: string, chain: Chain<T>, save: Waiting<T>) => {
    const settle = (report: (newer: boolean) => void) => {
      const next = chain.next;
      chain.next = null;
      report(next !== null);
      if (next) send(key, chain, next);
      else chains.delete(key);
    };
    store(save.value, key).then(
      () => settle((newer) => save.answer({ latest: !newer, stored: true })),
      (error: unknown) =>
        settle((newer) => (newer ? save.answer({ latest: false, stored: false }) : save.fail(error))),
    );
  };

  return (key, value) =>
    new Promise<SaveAnswer>((answer, fail) => {
      const save = { value, answer, fail };
      const chain = chains.get(key);
      if (!chain) {
        const started: Chain<T> = { next: null };
        chains.set(key, started);
        send(key, started, save);
        return;
      }
      chain.next?.answer({ latest: false, stored: false }); // replaced before it was sent
      chain.next = save;
    });
}

// Answers that come back in another order than their requests were made (reloads of a list): only the
// answer of the request made last is kept.
export function latestAnswerOnly() {
  let made = 0;
  return <R>(request: Promise<R>): Promise<{ latest: boolean; value: R }> => {
    const mine = ++made;
    return request.then((value) => ({ latest: mine === made, value }));
  };
}
