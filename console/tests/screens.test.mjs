// The page as people see it: the layouts of a desktop, a phone upright and
// on its side (measured from the page's layout), the gamepad set-up, and the
// map with tiles from a folder beside the page. Screenshots in screenshots/.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { deflateSync } from 'node:zlib';
import mqtt from 'mqtt';
import { keepScreenshot, startSession, VIEWPORTS, waitUntilDriving } from './browser.mjs';
import { FULL_THROTTLE, NEUTRAL_THROTTLE, pinFrame, pwmFrame, stopFrames } from './frames.mjs';
import { monotonic } from './rig.mjs';

// Where the rig's GPS fix puts the car, and the tiles around it at the zoom
// the map shows a car at.
const FIX = { lat: 50 + 6.654 / 60, lon: 8 + 40.94956 / 60, nmea: 'GNRMC,101500.00,A,5006.65400,N,00840.94956,E,0.5,90.0,221226,,,A' };
const ZOOM = 17;

// A one-pixel PNG of one colour: enough for Leaflet, which stretches it.
function pixelPng([r, g, b]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), body.length + 4);
    return out;
  };
  const header = Buffer.from([0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0]);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(Buffer.from([0, r, g, b]))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A checkerboard of tiles around the fix, as a folder of z/x/y.png.
function writeTiles(dir) {
  const x = Math.floor(((FIX.lon + 180) / 360) * 2 ** ZOOM);
  const rad = (FIX.lat * Math.PI) / 180;
  const y = Math.floor(((1 - Math.log(Math.tan(rad) + 1 / Math.cos(rad)) / Math.PI) / 2) * 2 ** ZOOM);
  const light = pixelPng([0xdd, 0xe8, 0xd0]);
  const dark = pixelPng([0xc8, 0xd8, 0xb8]);
  for (let dx = -5; dx <= 5; dx += 1) {
    mkdirSync(join(dir, 'tiles', String(ZOOM), String(x + dx)), { recursive: true });
    for (let dy = -4; dy <= 4; dy += 1) writeFileSync(join(dir, 'tiles', String(ZOOM), String(x + dx), `${y + dy}.png`), (dx + dy) % 2 ? dark : light);
  }
}

const withChecksum = (body) => {
  let sum = 0;
  for (const c of body) sum ^= c.charCodeAt(0);
  return `$${body}*${sum.toString(16).toUpperCase().padStart(2, '0')}`;
};

let session;
let observer;
before(async () => {
  session = await startSession({ map: { tileUrl: 'tiles/{z}/{x}/{y}.png', maxZoom: ZOOM } });
  writeTiles(session.servedDir);
  const { tcp_port: port, user, password } = session.rig.ready;
  observer = await mqtt.connectAsync(`mqtt://127.0.0.1:${port}`, { username: user, password, protocolVersion: 5 });
  session.rig.command(`gps ${withChecksum(FIX.nmea)}`);
  // A second car on the broker, for the fleet list.
  await observer.publishAsync('dunecrawl0012', JSON.stringify({ body: { ip: '192.0.2.12', ID: 'dunecrawl0012', N: '5006.70000', E: '00841.00000' }, head: { message_type: 1 } }), { retain: true });
});
after(async () => {
  await observer?.endAsync();
  await session?.stop();
});
afterEach(async () => { await session.closePages(); });

// After a reload the page has the address, user and car, not the password.
async function reconnect(page) {
  await page.reload();
  await page.waitForFunction(() => document.getElementById('device').value !== '');
  await page.fill('#password', session.rig.ready.password);
  await page.click('#connect');
  await waitUntilDriving(page);
}

const box = (page, selector) => page.locator(selector).evaluate((el) => {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
});

describe('layouts', () => {
  for (const [name, contextOptions] of Object.entries(VIEWPORTS)) {
    const { width, height } = contextOptions.viewport;
    test(`${name} (${width}×${height}): no sideways scroll; the banner, STOP, the pad and the age on the first screen${contextOptions.hasTouch ? '; every control at least 48 px' : ''}; the fleet fits`, async () => {
      const { page } = await session.open({ contextOptions });
      await waitUntilDriving(page);
      await page.waitForFunction(() => document.getElementById('fleet-rows').rows.length >= 2
        && document.querySelectorAll('#map .leaflet-tile-loaded').length > 0, null, { timeout: 9000 });
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${overflow} px wider than the screen`);
      for (const selector of ['#banner', '#stop', '#pad', '#status-age']) {
        const r = await box(page, selector);
        assert.ok(r.left >= 0 && r.top >= 0 && r.right <= width && r.bottom <= height, `${selector} at ${JSON.stringify(r)}, off the first screen`);
      }
      if (contextOptions.hasTouch) {
        const small = await page.evaluate(() => [...document.querySelectorAll('button, select, input, .leaflet-control-zoom a')]
          .filter((el) => el.offsetParent !== null && el.type !== 'checkbox' && !el.closest('details:not([open])'))
          .map((el) => ({ el: el.id || el.getAttribute('aria-label') || el.textContent.trim(), r: el.getBoundingClientRect() }))
          .filter(({ r }) => r.width < 48 || r.height < 48)
          .map(({ el, r }) => `${el} ${r.width.toFixed(0)}×${r.height.toFixed(0)}`));
        assert.deepEqual(small, [], 'controls smaller than 48 px');
      }
      const fleet = await page.evaluate(() => {
        const panel = document.getElementById('fleet');
        return { table: panel.querySelector('table').getBoundingClientRect().right, panel: panel.getBoundingClientRect().right };
      });
      assert.ok(fleet.table <= fleet.panel, `the fleet table ends at ${fleet.table}, its panel at ${fleet.panel}`);
      await sleep(300); // the rest of the tiles
      await keepScreenshot(page, `layout-${name}`);
    });
  }
});

describe('the map', () => {
  test('tiles from a folder the broker serves; a scale in metres; it follows the car, and says so when it has no tiles', async () => {
    const { page } = await session.open();
    await waitUntilDriving(page);
    await page.waitForFunction(() => document.querySelectorAll('#map .leaflet-tile-loaded').length > 0, null, { timeout: 9000 });
    assert.equal(await page.isVisible('#map-note'), false, 'no note over a map with tiles and a car');
    assert.match(await page.textContent('#map .leaflet-control-scale'), /^\d+ m$/);
    // Panned away by the operator, it waits; "Follow car" brings it back.
    await page.mouse.move(900, 300);
    await page.mouse.down();
    await page.mouse.move(600, 200, { steps: 5 });
    await page.mouse.up();
    await page.waitForSelector('#map-follow', { state: 'visible', timeout: 2000 });
    await page.click('#map-follow');
    await sleep(600); // the pan
    const centre = await page.evaluate(() => {
      const map = document.getElementById('map').getBoundingClientRect();
      const car = document.querySelector('#map path.car').getBoundingClientRect();
      return { dx: car.x + car.width / 2 - (map.x + map.width / 2), dy: car.y + car.height / 2 - (map.y + map.height / 2) };
    });
    assert.ok(Math.abs(centre.dx) < 5 && Math.abs(centre.dy) < 5, `the car ${JSON.stringify(centre)} px from the centre`);

    await page.route('**/profile.json', (route) => route.fulfill({ json: { map: { tileUrl: null } } }));
    await reconnect(page);
    assert.match(await page.textContent('#map-note'), /^No map tiles configured/);
  });
});

describe('gamepad set-up', () => {
  // The page reads the Gamepad API; a scripted pad stands in for a real one.
  const scriptedPad = () => {
    const pad = { id: 'scripted pad', index: 0, connected: true, mapping: '', axes: [0, 0, 0, 0, 0, 0], buttons: Array.from({ length: 12 }, () => ({ pressed: false, value: 0 })) };
    window.scriptedPad = pad;
    navigator.getGamepads = () => [pad];
  };
  const setPad = (page, part, index, value) => page.evaluate(([p, i, v]) => {
    if (p === 'axes') window.scriptedPad.axes[i] = v;
    else window.scriptedPad.buttons[i].pressed = v;
  }, [part, index, value]);
  const choose = (page, label, value) => page.locator('#gamepad-panel label', { hasText: label }).locator('select').selectOption(String(value));

  test('a pad shows its axes and buttons live; axes, invert, dead zone and buttons are picked, kept, and drive under the speed limit', async () => {
    const { page } = await session.open({ initScript: scriptedPad });
    await waitUntilDriving(page);
    await page.waitForSelector('#gamepad-panel', { state: 'visible', timeout: 2000 });
    await setPad(page, 'axes', 4, 0.5);
    await setPad(page, 'buttons', 7, true);
    await page.waitForFunction(() => document.querySelectorAll('#gamepad-panel meter')[4].value === 0.5
      && document.querySelectorAll('#gamepad-panel .pad-button')[7].classList.contains('lit'), null, { timeout: 1000 });
    await setPad(page, 'axes', 4, 0);
    await setPad(page, 'buttons', 7, false);
    await keepScreenshot(page, 'gamepad-set-up');

    await choose(page, 'Throttle axis', 4);
    await page.locator('#gamepad-panel label', { hasText: 'invert' }).first().locator('input').uncheck();
    await choose(page, 'Steering axis', 5);
    await page.locator('#gamepad-panel label', { hasText: 'Dead zone' }).locator('input').fill('0.3');
    await page.locator('#gamepad-panel label', { hasText: 'Dead zone' }).locator('input').dispatchEvent('change');
    await choose(page, 'Stop button', 9);
    await choose(page, 'Headlights button', 8);
    await reconnect(page);
    await page.waitForSelector('#gamepad-panel', { state: 'visible', timeout: 2000 });
    assert.equal(await page.locator('#gamepad-panel label', { hasText: 'Throttle axis' }).locator('select').inputValue(), '4', 'kept in the browser');
    for (let i = 0; i < 5; i += 1) await page.keyboard.press('KeyZ'); // limit 50 %

    const start = monotonic();
    for (const [part, index, value, wait] of [
      ['axes', 4, 0.25, 250], // inside the 0.3 dead zone: nothing
      ['axes', 4, 1, 350], // not inverted now: full forward, under the limit
      ['axes', 4, 0, 200],
      ['axes', 5, -1, 250], // full left
      ['axes', 5, 0, 200],
      ['buttons', 8, true, 100], // headlights
      ['buttons', 8, false, 200],
      ['buttons', 9, true, 300], // stop
    ]) {
      await setPad(page, part, index, value);
      await sleep(wait);
    }
    const seen = session.rig.framesSince(start).map((f) => f.hex);
    const first = seen.indexOf(pwmFrame(1, 1, 37));
    const distinct = seen.slice(first).filter((hex, i, all) => hex !== all[i - 1]);
    assert.deepEqual(distinct, [pwmFrame(1, 1, 37), NEUTRAL_THROTTLE, pwmFrame(1, 2, -75), pwmFrame(1, 2, 0), pinFrame(7, 1), ...stopFrames('EE')]);
    assert.ok(!seen.includes(FULL_THROTTLE), 'never past the limit');

    await page.click('#gamepad-panel button:has-text("Profile default")');
    assert.equal(await page.locator('#gamepad-panel label', { hasText: 'Throttle axis' }).locator('select').inputValue(), '1');
  });
});
