// The state banner, reached state by state with the real daemon through the
// rig, on a desktop and on a phone (driven by touch), with a screenshot of
// each state in screenshots/. The page reaches the broker through a relay
// that can stall the link or cut it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import mqtt from 'mqtt';
import { bannerReads, keepScreenshot, startSession, VIEWPORTS, waitUntilDriving } from './browser.mjs';
import { FULL_THROTTLE, NEUTRAL_THROTTLE, pwmFrame, watchdogFrame } from './frames.mjs';
import { startRelay } from './proxy.mjs';
import { monotonic } from './rig.mjs';

let session;
let relay;
let observer;
before(async () => {
  session = await startSession();
  relay = await startRelay(session.rig.ready.ws_port);
  const { tcp_port: port, user, password } = session.rig.ready;
  observer = await mqtt.connectAsync(`mqtt://127.0.0.1:${port}`, { username: user, password, protocolVersion: 5 });
});
after(async () => {
  await observer?.endAsync();
  await relay?.close();
  await session?.stop();
});

// A control held by the input of the viewport: a key on the desktop, a
// finger on the phone's pad. Returns the release.
async function hold(page, touch) {
  if (!touch) {
    await page.keyboard.down('ArrowUp');
    return () => page.keyboard.up('ArrowUp');
  }
  const box = await page.locator('#pad .up').boundingBox();
  const cdp = await page.context().newCDPSession(page);
  const point = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [point] });
  return async () => {
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await cdp.detach();
  };
}

const heldLit = (page) => page.evaluate(() => [...document.querySelectorAll('#pad button.held')].map((b) => b.getAttribute('aria-label')));

// The car's first status after a restart, then its live link document of a
// new connection: the daemon's own where it sends one, else the test's.
async function carRestartsWithLinkDocument() {
  const { device } = session.rig.ready;
  const seen = { status: null, link: false };
  const listener = (topic, payload, packet) => {
    if (topic === device && payload.includes('"ip"')) seen.status ??= monotonic();
    if (topic === `${device}/link` && !packet.retain) seen.link = true;
  };
  observer.on('message', listener);
  await observer.subscribeAsync([device, `${device}/link`]);
  session.rig.command('stop-daemon');
  await session.rig.waitFor((e) => e.event === 'daemon' && e.state === 'exited', 5000, 'daemon exit');
  seen.status = null;
  seen.link = false;
  session.rig.command('start-daemon');
  while (seen.status === null) await sleep(20);
  await sleep(300);
  if (!seen.link) {
    // The daemon drops commands for about 4 s after its start.
    const startingMs = Math.round(4000 - (monotonic() - seen.status) * 1000);
    await observer.publishAsync(`${device}/link`, JSON.stringify({ ID: device, online: true, starting_ms: startingMs }), { qos: 1, retain: true });
  }
  return async () => {
    observer.off('message', listener);
    await observer.unsubscribeAsync([device, `${device}/link`]);
    await session.rig.waitFor((e) => e.event === 'ready', 30000, 'daemon back');
  };
}

for (const [name, contextOptions] of Object.entries({ desktop: VIEWPORTS.desktop, phone: VIEWPORTS.phone })) {
  const touch = Boolean(contextOptions.hasTouch);
  describe(`every state on the ${name} (${contextOptions.viewport.width}×${contextOptions.viewport.height}, ${touch ? 'touch' : 'keyboard'})`, () => {
    let page;
    const shot = (state) => keepScreenshot(page, `${name}-${state}`);

    test('NOT CONNECTED, then connected through the form: STOPPED, ready', async () => {
      ({ page } = await session.open({ contextOptions, fragment: false }));
      await page.waitForFunction(() => document.getElementById('device').value !== ''); // the page has started
      await bannerReads(page, /^NOT CONNECTED$/);
      assert.equal(await page.isDisabled('#stop'), true, 'no Stop without a link');
      await shot('not-connected');
      const { ready } = session.rig;
      await page.fill('#url', `ws://127.0.0.1:${relay.port}`);
      await page.fill('#user', ready.user);
      await page.fill('#password', ready.password);
      await page.fill('#device', ready.device);
      await page.click('#connect');
      await waitUntilDriving(page);
      await bannerReads(page, /^STOPPED$/);
      assert.match(await page.textContent('#banner-detail'), /^ready: press a control to drive/);
    });

    test('DRIVING while held, the control lit; STOPPED on release, then the car\'s watchdog holds it', async () => {
      const pressed = monotonic();
      const release = await hold(page, touch);
      await bannerReads(page, /^DRIVING$/, 1000);
      assert.match(await page.textContent('#banner-detail'), /^throttle 100 · steering 0 · limit 100\u00a0%$/);
      assert.deepEqual(await heldLit(page), ['forward']);
      await sleep(500);
      await shot('driving');
      const released = monotonic();
      await release();
      await bannerReads(page, /^STOPPED$/, 1000);
      assert.match(await page.textContent('#banner-detail'), /^neutral sent ·/);
      assert.deepEqual(await heldLit(page), []);
      await page.waitForFunction(() => document.getElementById('banner-detail').textContent.includes('watchdog'), null, { timeout: 3000 });
      const watchdogShown = monotonic();
      await shot('stopped-watchdog');
      const frames = session.rig.framesSince(pressed);
      assert.equal(frames[0].hex, FULL_THROTTLE);
      const neutral = frames.find((f) => f.hex === NEUTRAL_THROTTLE && f.t >= released);
      const burst = frames.find((f) => f.hex === watchdogFrame('01') && f.t > neutral.t);
      assert.ok(burst, 'the car\'s watchdog burst came');
      // The page says so when the car's watchdog has tripped: 2.1 s after the neutral.
      assert.ok(Math.abs(watchdogShown - burst.t) < 0.4, `banner ${(watchdogShown - neutral.t).toFixed(3)} s, watchdog ${(burst.t - neutral.t).toFixed(3)} s after neutral`);
    });

    test('the speed limit caps the throttle frames, is shown, and is remembered for the car', async () => {
      if (touch) {
        await page.locator('#speed-limit').evaluate((slider) => {
          slider.value = '40';
          slider.dispatchEvent(new Event('input'));
        });
      } else {
        for (let i = 0; i < 6; i += 1) await page.keyboard.press('KeyZ');
      }
      assert.equal(await page.textContent('#speed-limit-val'), '40 %');
      const pressed = monotonic();
      const release = await hold(page, touch);
      await bannerReads(page, /^DRIVING$/, 1000);
      assert.match(await page.textContent('#banner-detail'), /^throttle 40 · steering 0 · limit 40\u00a0%$/);
      await sleep(400);
      await release();
      await sleep(200);
      // Throttle frames other than 0 (the watchdog's bursts hold zeros too).
      const values = new Set(session.rig.framesSince(pressed).map((f) => f.hex).filter((hex) => hex.startsWith('AA 01 01') && hex !== NEUTRAL_THROTTLE));
      assert.deepEqual([...values], [pwmFrame(1, 1, 30)], '40 scaled by 3/4, nothing more');
      await page.reload();
      // Read back for the car as the page starts; the password was not kept.
      await page.waitForFunction(() => document.getElementById('device').value !== '');
      assert.equal(await page.inputValue('#speed-limit'), '40');
      await page.fill('#password', session.rig.ready.password);
      await page.click('#connect');
      await waitUntilDriving(page);
      assert.equal(await page.inputValue('#speed-limit'), '40');
      await page.locator('#speed-limit').evaluate((slider) => {
        slider.value = '100';
        slider.dispatchEvent(new Event('input'));
      });
    });

    test('LINK STALLED when commands stop draining: nothing more is sent, Stop stays on; the backlog is under about a second', async () => {
      const release = await hold(page, touch);
      await bannerReads(page, /^DRIVING$/, 1000);
      const stalled = monotonic();
      relay.stall();
      await bannerReads(page, /^LINK STALLED$/, 2000);
      const shown = monotonic() - stalled;
      assert.ok(shown > 0.9 && shown < 1.6, `stalled shown ${shown.toFixed(3)} s after the stall`);
      assert.equal(await page.isEnabled('#stop'), true);
      assert.equal(await page.isDisabled('#pad .up'), true);
      await shot('link-stalled');
      await release();
      await sleep(500);
      relay.pass();
      await bannerReads(page, /^STOPPED$/, 3000);
      await sleep(300);
      const late = session.rig.framesSince(stalled).filter((f) => f.hex === FULL_THROTTLE);
      assert.ok(late.length <= 14, `${late.length} held commands reached the car after the stall`);
      assert.equal(session.rig.framesSince(stalled).at(-1).hex, NEUTRAL_THROTTLE, 'the last word is neutral');
    });

    test('LINK DOWN when the connection drops, back by itself', async () => {
      relay.down();
      await bannerReads(page, /^LINK DOWN$/, 2000);
      await shot('link-down');
      relay.pass();
      await waitUntilDriving(page, 5000);
    });

    test('STALE n s, then CAR OFFLINE, while the car is silent; back with its status', async () => {
      const daemon = session.rig.daemonPid();
      process.kill(daemon, 'SIGSTOP');
      try {
        await bannerReads(page, /^STALE \d s$/, 6000);
        await page.waitForFunction(() => document.getElementById('banner-word').textContent === 'STALE 6 s', null, { timeout: 3000 });
        await shot('stale');
        await bannerReads(page, /^CAR OFFLINE$/, 5000);
        assert.equal(await page.getAttribute('#status-age', 'data-fresh'), 'offline');
        await shot('car-offline');
      } finally {
        process.kill(daemon, 'SIGCONT');
      }
      await waitUntilDriving(page, 5000);
    });

    test('CAR STARTING after the car restarts, controls off until its window ends', async () => {
      const done = await carRestartsWithLinkDocument();
      try {
        await bannerReads(page, /^CAR STARTING$/, 3000);
        assert.match(await page.textContent('#banner-detail'), /^The car ignores commands for \d s more\.$/);
        assert.equal(await page.isDisabled('#pad .up'), true);
        await shot('car-starting');
      } finally {
        await done();
      }
      await waitUntilDriving(page, 3000);
      await bannerReads(page, /^STOPPED$/);
      await page.context().close();
    });
  });
}
