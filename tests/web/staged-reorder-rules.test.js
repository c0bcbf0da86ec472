import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  dropReorder,
  isOrderDirty,
  mergeIntoSlots,
  moveTransforms,
  pendingChangeIds,
} from '../../desktop-dist/apps/quorvanel/webapp/staged-reorder-rules.js';

const limit = { timeout: 10000 };
const ONE_TO_SIX = ['1', '2', '3', '4', '5', '6'];

describe('drop', limit, () => {
  test('stop 2 onto stop 5, and back onto the stop now at 2', () => {
    const after = dropReorder(ONE_TO_SIX, '2', '5');
    assert.deepEqual(after, ['1', '3', '4', '5', '2', '6']);
    assert.deepEqual(Object.fromEntries(moveTransforms(ONE_TO_SIX, after)), {
      2: { from: 2, to: 5 },
      3: { from: 3, to: 2 },
      4: { from: 4, to: 3 },
      5: { from: 5, to: 4 },
    });
    assert.deepEqual([...pendingChangeIds(ONE_TO_SIX, after)].sort(), ['2', '3', '4', '5']);
    const back = dropReorder(after, '2', '3');
    assert.deepEqual(back, ONE_TO_SIX);
    assert.equal(isOrderDirty(ONE_TO_SIX, back), false);
    assert.equal(pendingChangeIds(ONE_TO_SIX, back).size, 0);
  });

  test('dragging up lands before the target; ignored drops', () => {
    assert.deepEqual(dropReorder(ONE_TO_SIX, '5', '2'), ['1', '5', '2', '3', '4', '6']);
    const ignored = [
      [null, '2'],
      ['2', '2'],
      ['9', '2'],
      ['2', '9'],
    ];
    for (const [from, to] of ignored) assert.equal(dropReorder(ONE_TO_SIX, from, to), null, `${from}->${to}`);
  });

  test('dirty by length or by any position', () => {
    assert.equal(isOrderDirty(['a', 'b'], ['a', 'b']), false);
    assert.equal(isOrderDirty(['a', 'b'], ['b', 'a']), true);
    assert.equal(isOrderDirty(['a', 'b'], ['a']), true);
  });
});

test('slot merge over a due-day subset: every other stop keeps its slot', limit, () => {
  // The route: A..G; the day's list holds B, D, F (C inactive, the others not due).
  const slots = ['A', 'B', 'C', 'D', 'E', 'F', 'G'];
  const cases = [
    [['F', 'B', 'D'], ['A', 'F', 'C', 'B', 'E', 'D', 'G']],
    [['B', 'D', 'F'], slots],
    [['G', 'A'], ['G', 'B', 'C', 'D', 'E', 'F', 'A']],
    [['D', '', null, 'B'], ['A', 'D', 'C', 'B', 'E', 'F', 'G']],
    [[], slots],
    // A listed stop with no slot: the stored order stays as it is.
    [['B', 'X'], null],
  ];
  for (const [order, expected] of cases) assert.deepEqual(mergeIntoSlots(slots, order), expected, order.join(','));
  assert.equal(mergeIntoSlots([], ['A']), null);
});
