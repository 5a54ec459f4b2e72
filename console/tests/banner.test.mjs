import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { bannerState, CAR_WATCHDOG_MS } from '../src/banner.js';
import { createCarPresence, OFFLINE_AFTER_MS, STALE_AFTER_MS } from '../src/status.js';
import { limitValues, loadLimit } from '../src/speed-limit.js';

describe('the car\'s presence, from its status documents and its link documents', () => {
  // [what, steps: [at, 'status' | link document + retained], read at, state]
  const cases = [
    ['nothing yet', [], 0, 'waiting'],
    ['a status just now', [[0, 'status']], 100, 'fresh'],
    ['one document late', [[0, 'status']], STALE_AFTER_MS + 1, 'stale'],
    ['still only stale', [[0, 'status']], OFFLINE_AFTER_MS, 'stale'],
    ['silent past the bound: offline without a will', [[0, 'status']], OFFLINE_AFTER_MS + 1, 'offline'],
    ['the car\'s will', [[0, 'status'], [500, { online: false }, false]], 600, 'offline'],
    ['a retained will before any status', [[0, { online: false }, true]], 10, 'offline'],
    ['a status after the will: back', [[0, { online: false }, true], [100, 'status']], 200, 'fresh'],
    ['a live connection: starting for its window', [[0, 'status'], [100, { online: true, startingMs: 4000 }, false]], 4000, 'starting'],
    ['and fresh after it', [[0, 'status'], [100, { online: true, startingMs: 4000 }, false], [3000, 'status']], 4101, 'fresh'],
    ['a retained copy\'s window is not trusted', [[0, 'status'], [100, { online: true, startingMs: 4000 }, true]], 200, 'fresh'],
    ['the will ends the window', [[0, { online: true, startingMs: 4000 }, false], [1000, { online: false }, false]], 1100, 'offline'],
  ];
  for (const [what, steps, at, state] of cases) {
    test(what, () => {
      const presence = createCarPresence();
      for (const [when, step, retained] of steps) {
        if (step === 'status') presence.status(when);
        else presence.link(step, retained, when);
      }
      assert.equal(presence.read(at).state, state);
    });
  }
});

describe('the banner', () => {
  const connected = { state: 'connected', everConnected: true, stalled: false };
  const fresh = { state: 'fresh', age: 500, startingLeft: 0 };
  const still = { throttle: 0, steering: 0, lastMotionAt: null, stopSent: false, carStopFlag: false, limit: 60 };
  // [link, presence, drive, now, word, detail]
  const cases = [
    [{ state: 'idle', everConnected: false }, fresh, still, 0, 'NOT CONNECTED', /Connect to a broker/],
    [{ state: 'connecting', everConnected: false }, fresh, still, 0, 'NOT CONNECTED', /Connecting/],
    [{ state: 'connecting', everConnected: true }, fresh, still, 0, 'LINK DOWN', /No connection/],
    [{ state: 'retrying', everConnected: true }, fresh, still, 0, 'LINK DOWN', /No connection/],
    [{ ...connected, stalled: true }, { state: 'offline', age: 20000 }, still, 0, 'LINK STALLED', /Stop stays on/],
    [connected, { state: 'offline', age: 9500 }, still, 0, 'CAR OFFLINE', /or its link is gone/],
    [connected, { state: 'starting', age: 100, startingLeft: 2100 }, still, 0, 'CAR STARTING', /ignores commands for 3 s more/],
    [connected, { state: 'waiting', age: null }, still, 0, 'STALE', /No status from the car yet/],
    [connected, { state: 'stale', age: 5900 }, still, 0, 'STALE 5 s', /controls are off/],
    [connected, fresh, { ...still, throttle: 60, steering: -100, lastMotionAt: 0 }, 0, 'DRIVING', /^throttle 60 · steering -100 · limit 60\u00a0%$/],
    [connected, fresh, still, 0, 'STOPPED', /^ready: press a control to drive/],
    [connected, fresh, { ...still, lastMotionAt: 1000 }, 1000 + CAR_WATCHDOG_MS - 1, 'STOPPED', /^neutral sent ·/],
    [connected, fresh, { ...still, lastMotionAt: 1000 }, 1000 + CAR_WATCHDOG_MS, 'STOPPED', /^neutral sent; the car's watchdog holds it/],
    [connected, fresh, { ...still, lastMotionAt: 1000, stopSent: true }, 9000, 'STOPPED', /^stop command sent/],
    [connected, fresh, { ...still, lastMotionAt: 1000, carStopFlag: true }, 9000, 'STOPPED', /^the car took a stop command/],
  ];
  for (const [link, presence, drive, now, word, detail] of cases) {
    test(`${word}: ${detail.source}`, () => {
      const banner = bannerState({ link, presence, drive, now });
      assert.equal(banner.word, word);
      assert.match(banner.detail, detail);
    });
  }
});

describe('the speed limit', () => {
  test('scales throttle, in either direction, and leaves steering', () => {
    assert.deepEqual(limitValues({ throttle: 100, steering: -100 }, 50), { throttle: 50, steering: -100 });
    assert.deepEqual(limitValues({ throttle: -100, steering: 0 }, 30), { throttle: -30, steering: 0 });
  });

  test('is full for a car with none saved (and where the browser has no storage)', () => {
    assert.equal(loadLimit('dunecrawl0005'), 100);
  });
});
