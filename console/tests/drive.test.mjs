// Driving from a real browser: the frames the daemon writes on its control
// port while an operator holds, releases and stops.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { startSession, waitUntilDriving } from './browser.mjs';
import { FULL_THROTTLE, NEUTRAL_THROTTLE, pinFrame, pwmFrame, stopFrames, watchdogFrame } from './frames.mjs';
import { monotonic } from './rig.mjs';

let session;
before(async () => { session = await startSession(); });
after(async () => { await session?.stop(); });
afterEach(async () => { await session.closePages(); });

// This daemon's watchdog goes on sending stop bursts after a code 0 (the
// previous test's page closing) until a command comes; a test's own frames
// begin with its first command.
const fromFirst = (hex, since) => {
  const frames = session.rig.frames.filter((f) => f.t >= since);
  return frames.slice(frames.findIndex((f) => f.hex === hex));
};

describe('keyboard', () => {
  test('a held throttle key sends the throttle frame about 10 times a second and the watchdog never trips; release sends neutral once, then nothing', async () => {
    const { page } = await session.open();
    await waitUntilDriving(page);
    assert.ok(!page.url().includes('password'), 'the password is gone from the address bar');
    const pressed = monotonic();
    await page.keyboard.down('ArrowUp');
    await sleep(3000); // longer than the car's 2.1 s watchdog
    const released = monotonic();
    await page.keyboard.up('ArrowUp');
    await sleep(2700);

    const frames = fromFirst(FULL_THROTTLE, pressed);
    const neutral = frames.findIndex((f) => f.hex === NEUTRAL_THROTTLE);
    assert.ok(neutral > 0, 'a neutral frame after the release');
    const held = frames.slice(0, neutral);
    assert.ok(held.every((f) => f.hex === FULL_THROTTLE), `only throttle frames while held: ${[...new Set(held.map((f) => f.hex))]}`);
    assert.ok(held[0].t - pressed < 0.25, `first frame ${(held[0].t - pressed).toFixed(3)} s after the press`);
    // One at the press and one every 100 ms after; the span is measured, so
    // a slow test machine does not move the bounds.
    const expected = (frames[neutral].t - held[0].t) / 0.1;
    assert.ok(Math.abs(held.length - expected) <= 2, `${held.length} frames in ${(frames[neutral].t - held[0].t).toFixed(3)} s`);
    const gaps = held.slice(1).map((f, i) => f.t - held[i].t);
    assert.ok(Math.max(...gaps) < 0.2, `longest gap ${Math.max(...gaps).toFixed(3)} s`);

    assert.ok(frames[neutral].t - released < 0.3, `neutral ${(frames[neutral].t - released).toFixed(3)} s after the release`);
    const afterRelease = frames.slice(neutral);
    // Then only the car's own watchdog speaks, on its schedule, in bursts
    // of five: the console went quiet.
    const rest = afterRelease.slice(1).map((f) => f.hex);
    const burst = [...stopFrames('01'), watchdogFrame('01')];
    assert.ok(rest.length >= 5 && rest.every((hex, i) => hex === burst[i % 5]), `only watchdog bursts after neutral: ${rest}`);
    const quiet = afterRelease[1].t - afterRelease[0].t;
    assert.ok(quiet > 1.9 && quiet < 2.5, `watchdog ${quiet.toFixed(3)} s after neutral`);
  });

  for (const [name, stop] of [
    ['the Stop button', (page) => page.click('#stop')],
    ['Escape', (page) => page.keyboard.press('Escape')],
    // The broker drops the will on a clean disconnect: this code 0 is the page's own.
    ['Disconnect', (page) => page.click('#disconnect')],
  ]) {
    test(`${name} sends code 0 at once, and the key still held does not drive again`, async () => {
      const { page } = await session.open();
      await waitUntilDriving(page);
      await page.keyboard.down('KeyW');
      await sleep(500);
      const stopping = monotonic();
      await stop(page);
      const stopped = monotonic(); // a click takes Playwright a while; the page acts at its end
      await sleep(1000);
      await page.keyboard.up('KeyW');
      await sleep(200);

      const after = session.rig.frames.filter((f) => f.t >= stopping);
      const firstStop = after.findIndex((f) => f.hex === stopFrames('01')[0]);
      assert.ok(firstStop >= 0 && after.slice(0, firstStop).every((f) => f.hex === FULL_THROTTLE), `code-0 frames next: ${after.map((f) => f.hex)}`);
      assert.deepEqual(after.slice(firstStop, firstStop + 4).map((f) => f.hex), stopFrames('01'));
      assert.ok(after[firstStop].t - stopped < 0.1, `code 0 ${(after[firstStop].t - stopped).toFixed(3)} s after the stop`);
      assert.deepEqual(after.slice(firstStop + 4), [], 'nothing more: no re-sends, no neutral, and after a code 0 no watchdog frames');
      });
  }
});

describe('when the page loses the operator', () => {
  // A headless browser neither hides pages nor moves focus; the page is told
  // through the same events a real one fires.
  const away = {
    'the window loses focus': [() => window.dispatchEvent(new Event('blur')), () => window.dispatchEvent(new Event('focus'))],
    'the page is hidden': [
      () => {
        Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
      },
      () => {
        Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
      },
    ],
  };
  for (const [name, [leave, comeBack]] of Object.entries(away)) {
    test(`when ${name}, a held key gets neutral once and nothing more; back, it drives again only on a new press`, async () => {
      const { page } = await session.open();
      await waitUntilDriving(page);
      const pressed = monotonic();
      await page.keyboard.down('ArrowUp');
      await sleep(400);
      const left = monotonic();
      await page.evaluate(leave);
      await sleep(600);
      await page.evaluate(comeBack);
      await sleep(500); // the key is still down, and nothing may come of it
      const returned = monotonic();
      await page.keyboard.up('ArrowUp');
      await page.keyboard.down('ArrowUp');
      await sleep(250);
      await page.keyboard.up('ArrowUp');
      await sleep(200);

      const frames = fromFirst(FULL_THROTTLE, pressed);
      const beforeReturn = frames.filter((f) => f.t < returned);
      const neutral = beforeReturn.findIndex((f) => f.hex === NEUTRAL_THROTTLE);
      assert.ok(neutral >= 3 && beforeReturn.slice(0, neutral).every((f) => f.hex === FULL_THROTTLE), 'driving until then');
      assert.ok(beforeReturn[neutral].t - left < 0.2, `neutral ${(beforeReturn[neutral].t - left).toFixed(3)} s after leaving`);
      assert.deepEqual(beforeReturn.slice(neutral + 1).map((f) => f.hex), [], 'nothing while away, nor for the key held on return');
      const again = frames.filter((f) => f.t >= returned).map((f) => f.hex);
      assert.equal(again[0], FULL_THROTTLE, 'the new press drives');
      assert.equal(again[again.length - 1], NEUTRAL_THROTTLE);
    });
  }
});

describe('on-screen controls', () => {
  test('an arrow drives while pressed, and lets go with neutral', async () => {
    const { page } = await session.open();
    await waitUntilDriving(page);
    const box = await page.locator('#pad .right').boundingBox();
    const pressed = monotonic();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await sleep(450);
    // Sliding off the button keeps it held: the lift is what counts.
    await page.mouse.move(box.x - 200, box.y);
    await sleep(200);
    await page.mouse.up();
    await sleep(300);
    const seen = fromFirst(pwmFrame(1, 2, 75), pressed);
    const right = seen.findIndex((f) => f.hex !== pwmFrame(1, 2, 75));
    const expected = (seen[right].t - seen[0].t) / 0.1;
    assert.ok(Math.abs(right - expected) <= 2, `${right} steering frames in ${(seen[right].t - seen[0].t).toFixed(3)} s`);
    assert.deepEqual(seen.slice(right).map((f) => f.hex), [pwmFrame(1, 2, 0)]);
  });
});

describe('gamepad', () => {
  // The page reads the Gamepad API; a scripted pad stands in for a real one.
  const scriptedPad = () => {
    const pad = { id: 'scripted pad', index: 0, connected: true, mapping: 'standard', axes: [0, 0, 0, 0], buttons: Array.from({ length: 16 }, () => ({ pressed: false, value: 0 })) };
    window.scriptedPad = pad;
    navigator.getGamepads = () => [pad];
  };

  test('the stick drives throttle and steering, a button works the headlights, another stops', async () => {
    const { page } = await session.open({ initScript: scriptedPad });
    await waitUntilDriving(page);
    await page.waitForFunction(() => document.getElementById('gamepad-state').textContent.includes('scripted pad'));
    const steps = [
      ['axes', 1, -1, 350], // left stick fully up: full throttle, held
      ['axes', 1, 0, 200],
      ['axes', 2, 0.575, 250], // right stick half right, past the 0.15 dead zone
      ['axes', 2, 0, 200],
      ['buttons', 3, true, 100], // headlights on
      ['buttons', 3, false, 200],
      ['buttons', 1, true, 300], // stop
    ];
    const start = monotonic();
    for (const [part, index, value, wait] of steps) {
      await page.evaluate(([p, i, v]) => {
        if (p === 'axes') window.scriptedPad.axes[i] = v;
        else window.scriptedPad.buttons[i].pressed = v;
      }, [part, index, value]);
      await sleep(wait);
    }

    const seen = fromFirst(FULL_THROTTLE, start).map((f) => f.hex);
    const distinct = seen.filter((hex, i) => hex !== seen[i - 1]);
    assert.deepEqual(distinct, [
      FULL_THROTTLE,
      NEUTRAL_THROTTLE,
      pwmFrame(1, 2, 37), // 50 scaled by 3/4
      pwmFrame(1, 2, 0),
      pinFrame(7, 1),
      ...stopFrames('EE'), // code 0 in the layout of the last command, a pin command
    ]);
    assert.ok(seen.filter((hex) => hex === FULL_THROTTLE).length >= 4, 'full throttle re-sent while the stick is held');
  });
});
