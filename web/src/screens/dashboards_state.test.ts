import { describe, expect, it } from 'vitest';
import { FETCHES_REFUSED, fetch_turns } from './dashboards_state';

/** A fetch the test settles by hand, recording when it was sent. */
function pending(sent: string[], name: string) {
  let settle!: (v: string) => void;
  let fail!: (e: Error) => void;
  const work = () => {
    sent.push(name);
    return new Promise<string>((resolve, reject) => {
      settle = resolve;
      fail = reject;
    });
  };
  return { work, settle: (v: string) => settle(v), fail: (e: Error) => fail(e) };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('a page’s fetches in turn', () => {
  it('sends a few at once, the next as one ends (failed or not), in order, and refuses beyond the waiting bound', async () => {
    const turns = fetch_turns(2, 2);
    const sent: string[] = [];
    const f = ['a', 'b', 'c', 'd', 'e'].map((n) => pending(sent, n));
    const results = f.map((x) => turns.run(x.work).then((v) => `ok:${v}`, (e: Error) => `error:${e.message}`));
    await tick();
    expect(sent).toEqual(['a', 'b']);
    expect(await results[4]).toBe(`error:${FETCHES_REFUSED}`);
    f[1].fail(new Error('нет связи'));
    await tick();
    expect(sent).toEqual(['a', 'b', 'c']);
    f[0].settle('1');
    await tick();
    expect(sent).toEqual(['a', 'b', 'c', 'd']);
    f[2].settle('3');
    f[3].settle('4');
    expect(await Promise.all(results.slice(0, 4))).toEqual(['ok:1', 'error:нет связи', 'ok:3', 'ok:4']);
    // Every turn came back: two go at once again.
    const g = ['x', 'y', 'z'].map((n) => pending(sent, n));
    g.forEach((x) => void turns.run(x.work));
    await tick();
    expect(sent.slice(4)).toEqual(['x', 'y']);
  });

  it('never sends a waiting fetch its document no longer wants, and gives its turn on', async () => {
    const turns = fetch_turns(1, 5);
    const sent: string[] = [];
    const first = pending(sent, 'first');
    const stale = pending(sent, 'stale');
    const next = pending(sent, 'next');
    void turns.run(first.work);
    const dropped = turns.run(stale.work, () => false);
    void turns.run(next.work);
    first.settle('x');
    expect(await dropped).toBeUndefined();
    await tick();
    expect(sent).toEqual(['first', 'next']);
  });
});
