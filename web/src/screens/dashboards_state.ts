// The dashboards screen's blocks, kept in this browser's storage, and the turns of a dashboard page's fetches.
import { useState } from 'react';
import { BLOCKS_KEY, local_get, local_set, read_blocks } from '../helpers';
import type { Block } from '../types';

export function useBlocks() {
  const [blocks, setBlocksState] = useState<Block[]>(() => read_blocks(local_get(BLOCKS_KEY)));
  const setBlocks = (b: Block[]) => {
    setBlocksState(b);
    local_set(BLOCKS_KEY, JSON.stringify(b));
  };
  return { blocks, setBlocks };
}

/** Of one page's fetches, how many go to the backend at once, and how many more wait for a turn. */
export const FETCHES_RUNNING = 4;
export const FETCHES_WAITING = 60;
export const FETCHES_REFUSED = `страница просит слишком много сразу: ${FETCHES_RUNNING + FETCHES_WAITING} запросов уже ждут ответа — этот не отправлен`;

/**
 * A page's fetches, a few at a time: a page may ask for hundreds at once, and each would hold a task of the
 * backend and the memory of a whole answer. The rest wait their turn in order, up to `waiting` of them; one
 * beyond is refused at once with FETCHES_REFUSED. A waiting fetch whose `still_wanted` says no when its turn comes
 * (its document was replaced) is never sent.
 */
export function fetch_turns(running = FETCHES_RUNNING, waiting = FETCHES_WAITING) {
  let busy = 0;
  const queue: (() => void)[] = [];
  const done = () => {
    const go = queue.shift();
    if (go) go();
    else busy -= 1;
  };
  return {
    run<T>(work: () => Promise<T>, still_wanted: () => boolean = () => true): Promise<T | undefined> {
      const start = () => {
        const p = work();
        p.then(done, done);
        return p;
      };
      if (busy < running) {
        busy += 1;
        return start();
      }
      if (queue.length >= waiting) return Promise.reject(new Error(FETCHES_REFUSED));
      return new Promise<T | undefined>((resolve, reject) => {
        queue.push(() => {
          if (!still_wanted()) {
            resolve(undefined);
            done();
            return;
          }
          start().then(resolve, reject);
        });
      });
    },
  };
}
