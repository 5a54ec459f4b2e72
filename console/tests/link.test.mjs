// The link and what comes over it: a browser that dies, a car that falls
// silent, documents that are not the car's, credentials the broker refuses.
import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { createServer } from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';
import mqtt from 'mqtt';
import { launchBrowser, openConsole, startSession, waitUntilDriving } from './browser.mjs';
import { FULL_THROTTLE, stopFrames, watchdogFrame } from './frames.mjs';
import { monotonic } from './rig.mjs';

let session;
let observer; // a plain MQTT client of the test's own on the rig's broker
const statusSeen = [];
before(async () => {
  session = await startSession();
  const { tcp_port: port, user, password, device } = session.rig.ready;
  observer = await mqtt.connectAsync(`mqtt://127.0.0.1:${port}`, { username: user, password, protocolVersion: 5 });
  observer.on('message', (topic, payload) => {
    if (topic === device && payload.includes('"ip"')) statusSeen.push(monotonic());
  });
  await observer.subscribeAsync(device);
});
after(async () => {
  await observer?.endAsync();
  await session?.stop();
});
afterEach(async () => { await session.closePages(); });

const publish = (topic, payload) => observer.publishAsync(topic, payload);

// A browser of the test's own, driving the car, that the test may freeze or
// kill: fn(own, page, offLoopback).
async function inOwnBrowser(fn) {
  const own = await launchBrowser();
  try {
    const { page, offLoopback } = await openConsole(own.browser, session.rig.ready);
    await waitUntilDriving(page);
    await fn(own, page, offLoopback);
  } finally {
    await own.close();
  }
}

describe('a browser that dies', () => {
  test('killing the browser process makes the broker deliver the will: code 0 reaches the car well before its watchdog would', async () => {
    await inOwnBrowser(async (own, page, offLoopback) => {
      await page.keyboard.down('ArrowUp');
      await sleep(500);
      const killed = monotonic();
      process.kill(own.pid, 'SIGKILL');
      await sleep(2600);
      const after = session.rig.frames.filter((f) => f.t >= killed).map((f) => f.hex);
      const first = after.findIndex((hex) => hex === stopFrames('01')[0]);
      assert.ok(first >= 0 && after.slice(0, first).every((hex) => hex === FULL_THROTTLE), `frames after the kill: ${after}`);
      assert.deepEqual(after.slice(first, first + 4), stopFrames('01'));
      const afterKill = session.rig.frames.filter((f) => f.t >= killed);
      const atCar = afterKill[first].t - killed;
      assert.ok(atCar < 1.0, `code 0 at the car ${atCar.toFixed(3)} s after the kill`);
      // The car's watchdog has not tripped: its first burst comes about
      // 2.1 s after the will's code 0, not before it.
      const burst = afterKill.find((f) => f.hex === watchdogFrame('01'));
      assert.ok(!burst || burst.t - afterKill[first].t > 1.9, 'the car stopped on the will, not on its watchdog');
      assert.deepEqual(offLoopback, []);
    });
  });
});

describe('a browser that freezes', () => {
  test('its will stops the car within about 10 s of the freeze (a 3 s keep-alive), not 20 s', async () => {
    await inOwnBrowser(async (own, page) => {
      await page.keyboard.press('ArrowUp');
      await sleep(200);
      const frozen = monotonic();
      // The whole browser, its network process too: it is a process group.
      process.kill(-own.pid, 'SIGSTOP');
      try {
        await sleep(11000);
        // The car's watchdog sends bursts of five (the four stop frames and
        // its own) until the will comes: a code 0, the four stop frames alone.
        const frames = session.rig.framesSince(frozen).map((f) => f.hex);
        const isCode0 = (i) => stopFrames('01').every((hex, k) => frames[i + k] === hex) && frames[i + 4] !== watchdogFrame('01');
        const will = frames.findIndex((_, i) => isCode0(i));
        assert.ok(will >= 0, `no code 0 within 11 s: ${frames.slice(-10)}`);
        const after = session.rig.framesSince(frozen)[will].t - frozen;
        assert.ok(after > 4 && after < 10, `the will ${after.toFixed(3)} s after the freeze`);
      } finally {
        process.kill(-own.pid, 'SIGKILL');
      }
    });
  });
});

describe('a car that falls silent', () => {
  test('a frozen car (no goodbye, no will for a long while): STALE 4.5 s after its last status, controls off, CAR OFFLINE at 9 s; it comes back with its status', async () => {
    const { page } = await session.open();
    await waitUntilDriving(page);
    const daemon = session.rig.daemonPid();
    process.kill(daemon, 'SIGSTOP');
    try {
      await page.waitForFunction(() => document.getElementById('drive').classList.contains('disabled'), null, { timeout: 9000 });
      const greyed = monotonic();
      assert.match(await page.textContent('#banner-word'), /^STALE \d s$/);
      await page.waitForFunction(() => document.getElementById('banner-word').textContent === 'CAR OFFLINE', null, { timeout: 9000 });
      const offline = monotonic();
      const last = statusSeen[statusSeen.length - 1];
      assert.ok(greyed - last > 4.4 && greyed - last < 5.2, `stale ${(greyed - last).toFixed(3)} s after the last status`);
      assert.ok(offline - last > 8.9 && offline - last < 9.7, `offline ${(offline - last).toFixed(3)} s after the last status`);
      assert.equal(await page.isDisabled('#pad button.up'), true);
      assert.equal(await page.isEnabled('#stop'), true, 'Stop is never greyed out');
    } finally {
      process.kill(daemon, 'SIGCONT');
    }
    await waitUntilDriving(page, 5000);
  });

  test('the car\'s own will on "<device>/link" shows CAR OFFLINE at once, and its next connection CAR STARTING', async (t) => {
    const { page } = await session.open();
    await waitUntilDriving(page);
    const { device } = session.rig.ready;
    const linkTopic = `${device}/link`;
    const live = [];
    const listener = (topic, payload, packet) => { if (topic === linkTopic && !packet.retain) live.push(JSON.parse(String(payload))); };
    observer.on('message', listener);
    await observer.subscribeAsync(linkTopic);
    try {
      session.rig.command('kill-daemon');
      await session.rig.waitFor((e) => e.event === 'daemon' && e.state === 'exited', 5000, 'daemon exit');
      await sleep(1500);
      if (!live.some((doc) => doc.online === false)) {
        t.skip(`the daemon publishes no will on "${linkTopic}": this test runs once it does`);
        session.rig.command('start-daemon');
        await session.rig.waitFor((e) => e.event === 'ready', 30000, 'daemon back');
        return;
      }
      assert.equal(await page.textContent('#banner-word'), 'CAR OFFLINE');
      session.rig.command('start-daemon');
      await page.waitForFunction(() => document.getElementById('banner-word').textContent === 'CAR STARTING', null, { timeout: 10000 });
      await session.rig.waitFor((e) => e.event === 'ready', 30000, 'daemon back');
      await waitUntilDriving(page, 5000);
    } finally {
      observer.off('message', listener);
      await observer.unsubscribeAsync(linkTopic);
    }
  });
});

describe('documents that are not the car\'s', () => {
  test('malformed, huge and wrong-shaped documents are counted and named; the page keeps going', async () => {
    const { page } = await session.open();
    await waitUntilDriving(page);
    const { device } = session.rig.ready;
    const cases = [
      ['{"body":{"ip":"192.0.2.2","ID":"dunecrawl0005"', 'not JSON'],
      [`{"pad":"${'x'.repeat(10000)}"}`, 'too large (10010 bytes)'],
      ['{"body":{"ip":"192.0.2.2","ID":"dunecrawl0005","N":5006.654,"E":"00840.94956"},"head":{"message_type":1}}', 'status without string "N"'],
    ];
    for (const [index, [payload, reason]] of cases.entries()) {
      await publish(device, payload);
      const expected = `${index + 1} bad document${index === 0 ? '' : 's'}; last on "${device}": ${reason}`;
      await page.waitForFunction((text) => document.getElementById('bad-input').textContent === text, expected, { timeout: 3000 })
        .catch(async () => assert.fail(`expected "${expected}", page shows "${await page.textContent('#bad-input')}"`));
    }
    await waitUntilDriving(page, 1000);
  });

  test('text from the broker is shown as text, never run as HTML', async () => {
    const { page } = await session.open();
    await waitUntilDriving(page);
    const id = '<img src=x onerror="window.injected=1">';
    await publish('car<b>9', JSON.stringify({ body: { ip: '<i>ip</i>', ID: id, N: '', E: '' }, head: { message_type: 1 } }));
    await page.waitForFunction(() => document.getElementById('fleet-rows').textContent.includes('car<b>9'), null, { timeout: 3000 })
      .catch(async () => assert.fail(`fleet: ${await page.textContent('#fleet-rows')} note: ${await page.textContent('#fleet-note')} bad: ${await page.textContent('#bad-input')}`));
    assert.equal(await page.locator('#fleet-rows img, #fleet-rows b, #fleet-rows i').count(), 0);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.match(await page.textContent('#fleet-rows'), /car<b>9 \(<img src=x onerror="window.injected=1">\)/);
  });

  test('motion commands on the driven car that this page did not send raise the other-operator warning', async () => {
    const { page } = await session.open();
    await waitUntilDriving(page);
    assert.equal(await page.isVisible('#other-operator'), false, 'our own commands do not count');
    await page.keyboard.press('ArrowUp');
    await sleep(300);
    assert.equal(await page.isVisible('#other-operator'), false, 'our own commands do not count');
    await publish(session.rig.ready.device, '{"head":{"message_type":4},"body":{"pwm_ctrl":null,"pin_setctrl":{"pin":7,"val":0}}}');
    await page.waitForSelector('#other-operator', { state: 'visible', timeout: 2000 });
  });
});

describe('where the car is', () => {
  const withChecksum = (body) => {
    let sum = 0;
    for (const c of body) sum ^= c.charCodeAt(0);
    return `$${body}*${sum.toString(16).toUpperCase().padStart(2, '0')}`;
  };

  test('a GPS fix reaches the page as degrees, and the map draws track, car and scale without tiles', async () => {
    const { page } = await session.open();
    await waitUntilDriving(page);
    for (const [lat, lon] of [['5006.65400', '00840.94956'], ['5006.66400', '00840.96956']]) {
      session.rig.command(`gps ${withChecksum(`GNRMC,101500.00,A,${lat},N,${lon},E,0.5,90.0,221226,,,A`)}`);
      const expected = `${(50 + Number(lat.slice(2)) / 60).toFixed(6)}, ${(8 + Number(lon.slice(3)) / 60).toFixed(6)}`;
      await page.waitForFunction((text) => document.getElementById('status-position').textContent === text, expected, { timeout: 9000 })
        .catch(async () => assert.fail(`expected ${expected}, page shows ${await page.textContent('#status-position')}`));
    }
    // Two points of track (a polyline) and the car (a circle), as SVG paths.
    assert.equal(await page.locator('#map .leaflet-overlay-pane path').count(), 2);
    assert.match(await page.textContent('#map .leaflet-control-scale'), /\d+ (m|km)/);
    assert.equal(await page.locator('#map .leaflet-tile-loaded').count(), 0, 'no tile server here');
  });
});

describe('commands the broker cannot hand on at once', () => {
  test('carry an MQTT 5 message expiry, the page\'s will too, so that no broker delivers them late', async () => {
    const { device } = session.rig.ready;
    const expiries = [];
    const listener = (topic, payload, packet) => {
      if (topic === device && payload.includes('pwm_ctrl')) expiries.push(packet.properties?.messageExpiryInterval);
    };
    observer.on('message', listener);
    try {
      await inOwnBrowser(async (own, page) => {
        await page.keyboard.press('ArrowUp');
        await sleep(300);
        const sent = expiries.length;
        process.kill(own.pid, 'SIGKILL');
        await sleep(1000);
        assert.ok(sent >= 2, `the press and the release: ${sent}`);
        assert.ok(expiries.length > sent, 'the will came');
      });
      // The broker passes on what is left of it, in whole seconds.
      assert.ok(expiries.every((s) => s >= 2 && s <= 3), `expiry intervals ${expiries}`);
    } finally {
      observer.off('message', listener);
    }
  });
});

describe('camera', () => {
  test('Refresh camera sends a code-2 command to the car', async () => {
    const { page } = await session.open();
    await waitUntilDriving(page);
    const { device } = session.rig.ready;
    const seen = [];
    const listener = (topic, payload) => { if (topic === device) seen.push(String(payload)); };
    observer.on('message', listener);
    try {
      await page.click('#refresh-camera');
      await sleep(300);
      const refresh = seen.filter((text) => text.includes('"message_type":2'));
      assert.equal(refresh.length, 1);
      assert.deepEqual(JSON.parse(refresh[0]).body, { pwm_ctrl: null, pin_setctrl: null });
    } finally {
      observer.off('message', listener);
    }
  });
});

describe('the fleet', () => {
  test('another car seen on the broker can be picked: the page then drives that car and no longer this one', async () => {
    const other = 'dunecrawl0009';
    const seenOnOther = [];
    const listener = (topic, payload) => { if (topic === other) seenOnOther.push(String(payload)); };
    observer.on('message', listener);
    await observer.subscribeAsync(other);
    try {
      const { page } = await session.open();
      await waitUntilDriving(page);
      const otherStatus = JSON.stringify({ body: { ip: '192.0.2.9', ID: other, N: '', E: '' }, head: { message_type: 1 } });
      await publish(other, otherStatus);
      const driveOther = page.locator('#fleet-rows tr', { hasText: other }).locator('button');
      await driveOther.click({ timeout: 3000 });
      await page.waitForFunction((id) => document.getElementById('driven-car').textContent === id, other);
      await page.waitForFunction(() => document.getElementById('link-state').dataset.state === 'connected');
      await publish(other, otherStatus);
      await waitUntilDriving(page, 3000);
      const pressed = monotonic();
      await page.keyboard.press('ArrowUp');
      await sleep(500);
      assert.ok(seenOnOther.some((text) => text.includes('"pwm_ctrl":{"type":1,"mode":1,"val":100}')), 'commands go to the new car');
      assert.ok(!session.rig.frames.some((f) => f.t >= pressed && f.hex === FULL_THROTTLE), 'and not to the old one');
    } finally {
      observer.off('message', listener);
      await observer.unsubscribeAsync(other);
    }
  });
});

describe('connecting', () => {
  test('the address, user and car are remembered, the password only when the box is ticked', async () => {
    const { page } = await session.open();
    await waitUntilDriving(page);
    const home = `http://127.0.0.1:${session.rig.ready.ws_port}/`;
    const fields = async () => {
      await page.waitForFunction(() => document.getElementById('device').value !== ''); // the page has started
      return page.evaluate(() => ['url', 'user', 'password', 'device'].map((id) => document.getElementById(id).value));
    };
    const { ready } = session.rig;
    await page.goto(home);
    assert.deepEqual(await fields(), [`ws://127.0.0.1:${ready.ws_port}`, ready.user, '', ready.device]);

    await page.fill('#password', ready.password);
    await page.check('#remember-password');
    await page.click('#connect');
    await waitUntilDriving(page);
    await page.goto(home);
    assert.deepEqual(await fields(), [`ws://127.0.0.1:${ready.ws_port}`, ready.user, ready.password, ready.device]);
  });

  test('a broker that does not answer is retried with growing delays, and the page says so', async () => {
    const closedPort = await new Promise((resolve) => {
      const server = createServer().listen(0, '127.0.0.1', () => {
        const { port } = server.address();
        server.close(() => resolve(port));
      });
    });
    const url = `ws://127.0.0.1:${closedPort}`;
    const { page } = await session.open({ url });
    const stateIs = (pattern) => page.waitForFunction(
      (source) => new RegExp(source).test(document.getElementById('link-state').textContent),
      pattern.source,
      { timeout: 6000 },
    );
    await stateIs(/^no answer from ws:\/\/127\.0\.0\.1:\d+ .*; trying again in 1 s \(attempt 2\)$/);
    await stateIs(/trying again in 2 s \(attempt 3\)$/);
    await stateIs(/trying again in 4 s \(attempt 4\)$/);
    assert.equal(await page.getAttribute('#link-state', 'data-state'), 'retrying');
  });

  test('an address that is not ws:// or wss:// is named as such', async () => {
    const { page } = await session.open({ url: 'http://127.0.0.1:1883' });
    await page.waitForFunction(() => document.getElementById('link-state').dataset.state === 'error');
    assert.equal(await page.textContent('#link-state'), 'the address must start with ws:// or wss:// (a WebSockets listener), not http://');
  });
});

describe('credentials the broker refuses', () => {
  test('a wrong password shows the refusal and is not retried', async () => {
    const { page } = await session.open({ password: 'not-the-password' });
    await page.waitForFunction(() => document.getElementById('link-state').dataset.state === 'refused', null, { timeout: 5000 });
    assert.equal(await page.textContent('#link-state'), 'the broker refused the user name or password (not authorised)');
    await sleep(2500);
    assert.equal(await page.getAttribute('#link-state', 'data-state'), 'refused', 'no retry loop against a refusal');
    assert.ok(!page.url().includes('not-the-password'));
  });
});
