// The dashboards screen's blocks, kept in this browser's storage.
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
