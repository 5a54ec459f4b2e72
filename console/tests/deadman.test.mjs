import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { createDeadman, RESEND_INTERVAL_MS } from '../src/deadman.js';

const fresh = () => createDeadman(['throttle', 'steering']);

// Steps the deadman as the page's timer would: tick at every nextDueAt()
// up to `until`, collecting [time, axis, val].
function run(deadman, until) {
  const sent = [];
  for (let due = deadman.nextDueAt(); due !== null && due <= until; due = deadman.nextDueAt()) {
    for (const { axis, val } of deadman.tick(due)) sent.push([due, axis, val]);
  }
  return sent;
}

describe('while a control is held', () => {
  test('the value goes out at once, then again every 100 ms, past the car\'s 2.1 s watchdog', () => {
    const d = fresh();
    assert.deepEqual(d.drive({ throttle: 75 }, 0), [{ axis: 'throttle', val: 75 }]);
    assert.deepEqual(d.tick(RESEND_INTERVAL_MS - 1), [], 'nothing before the interval is up');
    const sent = run(d, 3000);
    assert.equal(sent.length, 30);
    sent.forEach(([at, axis, val], i) => assert.deepEqual([at, axis, val], [(i + 1) * 100, 'throttle', 75]));
  });

  test('an unchanged reading sends nothing new; a changed one goes out at once', () => {
    const d = fresh();
    d.drive({ throttle: 75 }, 0);
    assert.deepEqual(d.drive({ throttle: 75 }, 40), []);
    assert.deepEqual(d.drive({ throttle: 75, steering: -100 }, 50), [{ axis: 'steering', val: -100 }]);
    // Held axes are re-sent together, when the first of them is due.
    assert.deepEqual(d.tick(100), [{ axis: 'throttle', val: 75 }, { axis: 'steering', val: -100 }]);
  });
});

describe('releasing', () => {
  test('sends neutral once for each released axis, then nothing', () => {
    const d = fresh();
    d.drive({ throttle: 75, steering: 100 }, 0);
    run(d, 450);
    assert.deepEqual(d.drive({ throttle: 75 }, 480), [{ axis: 'steering', val: 0 }]);
    assert.deepEqual(run(d, 700), [[500, 'throttle', 75], [600, 'throttle', 75], [700, 'throttle', 75]], 'the held axis goes on');
    assert.deepEqual(d.drive({}, 720), [{ axis: 'throttle', val: 0 }]);
    assert.equal(d.nextDueAt(), null);
    assert.deepEqual(d.tick(5000), []);
  });
});

describe('stop', () => {
  test('ends the re-sends; a control still held counts again only after a new press', () => {
    const d = fresh();
    d.drive({ throttle: 75 }, 0);
    d.stop();
    assert.equal(d.nextDueAt(), null);
    assert.deepEqual(d.drive({ throttle: 75 }, 50), [], 'the key held through the stop');
    assert.deepEqual(d.drive({}, 60), []);
    assert.deepEqual(d.drive({ throttle: 75 }, 70), [{ axis: 'throttle', val: 75 }]);
  });

  test('with nothing held, the next press drives at once', () => {
    const d = fresh();
    d.stop();
    assert.deepEqual(d.drive({ steering: 100 }, 10), [{ axis: 'steering', val: 100 }]);
  });
});

describe('blocked (page hidden, window unfocused, car stale, link down)', () => {
  test('releases what was held once, sends nothing while blocked, and needs a new press after', () => {
    const d = fresh();
    d.drive({ throttle: 75 }, 0);
    assert.deepEqual(d.block('unfocused', 30), [{ axis: 'throttle', val: 0 }]);
    assert.deepEqual(d.block('hidden', 35), [], 'a second reason releases nothing more');
    assert.equal(d.nextDueAt(), null);
    assert.deepEqual(d.tick(500), []);
    assert.deepEqual(d.drive({ throttle: 75 }, 600), [], 'a stick still held while away');
    d.unblock('unfocused');
    assert.deepEqual(d.drive({ throttle: 75 }, 700), [], 'still hidden');
    d.unblock('hidden');
    assert.equal(d.isBlocked(), false);
    assert.deepEqual(d.drive({ throttle: 75 }, 800), [], 'held since before the block');
    assert.deepEqual(d.drive({}, 900), []);
    assert.deepEqual(d.drive({ throttle: 75 }, 1000), [{ axis: 'throttle', val: 75 }]);
  });

  test('with the controls let go while blocked, the first press after drives', () => {
    const d = fresh();
    d.drive({ throttle: 75 }, 0);
    d.block('stale', 10);
    d.drive({}, 20);
    d.unblock('stale');
    assert.deepEqual(d.drive({ throttle: -75 }, 30), [{ axis: 'throttle', val: -75 }]);
  });

  test('a block with nothing held sends nothing', () => {
    const d = fresh();
    assert.deepEqual(d.block('offline', 0), []);
    assert.deepEqual(d.blockers(), ['offline']);
  });
});
