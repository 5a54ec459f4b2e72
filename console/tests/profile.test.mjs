import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { axisValue, commandValues, DEFAULT_PROFILE, parseProfile, stickPosition, viewerUrl } from '../src/profile.js';

describe('control positions to command values', () => {
  test('axis positions are scaled to the profile range in steps', () => {
    const cases = [
      // position, negative end, positive end, steps, value
      [1, -100, 100, 10, 100],
      [-1, -100, 100, 10, -100],
      [0, -100, 100, 10, 0],
      [0.04, -100, 100, 10, 0], // below half a step: neutral, exactly 0
      [0.55, -100, 100, 10, 60],
      [-0.5, -60, 100, 10, -30], // each direction has its own end
      [1.7, -100, 100, 10, 100], // two keys for one direction do not go past the end
      [-2, -100, 100, 10, -100],
      [0.5, -100, 100, 1, 100], // one step: on or off
    ];
    for (const [position, negativeEnd, positiveEnd, steps, value] of cases) {
      assert.equal(axisValue(position, negativeEnd, positiveEnd, steps), value, `${position} in ${negativeEnd}..${positiveEnd}/${steps}`);
    }
  });

  test('the default profile drives what the demo drives: forward is throttle +100, right is steering +100', () => {
    assert.deepEqual(commandValues(DEFAULT_PROFILE, { throttle: 1, steering: 1 }), { throttle: 100, steering: 100 });
    assert.deepEqual(commandValues(DEFAULT_PROFILE, { throttle: -1, steering: -1 }), { throttle: -100, steering: -100 });
  });

  test('sticks: the dead zone reads neutral, the rest is stretched to the full range, and axes can be inverted', () => {
    const cases = [
      [0.1, 0.15, false, 0],
      [-0.15, 0.15, false, 0],
      [1, 0.15, false, 1],
      [-1, 0.15, true, 1], // a stick pushed up reads -1 on most pads
      [0.575, 0.15, false, 0.5],
      [NaN, 0.15, false, 0], // a pad without that axis
      [undefined, 0.15, false, 0],
    ];
    for (const [reading, deadzone, inverted, position] of cases) {
      assert.ok(Math.abs(stickPosition(reading, deadzone, inverted) - position) < 1e-9, `${reading} ${inverted}`);
    }
  });
});

describe('reading profile.json', () => {
  test('the shipped profile is valid', async () => {
    const { readFile } = await import('node:fs/promises');
    const raw = JSON.parse(await readFile(new URL('../profile.json', import.meta.url), 'utf8'));
    const { profile, errors } = parseProfile(raw);
    assert.deepEqual(errors, []);
    assert.deepEqual(profile.throttle, { type: 1, mode: 1, forward: 100, reverse: -100 });
    assert.deepEqual(profile.steering, { type: 1, mode: 2, left: -100, right: 100 });
    assert.equal(profile.pins[0].pin, 7);
  });

  test('each wrong field is named and keeps its default; the right ones are taken', () => {
    const { profile, errors } = parseProfile({
      throttle: { type: 300, mode: 3, forward: 400 },
      gamepad: { deadzone: 1 },
      map: { tileUrl: 'javascript:alert(1)', latitudeHemisphere: 'S' },
      viewer: { host: 'viewer.example.com/path' },
      pins: [{ name: 'Horn', pin: 8 }, { pin: 9 }],
    });
    assert.deepEqual(errors, [
      'throttle.type: an integer 0 to 255',
      'throttle.forward: an integer -170 to 170',
      'gamepad.deadzone: a number from 0 to below 1',
      'map.tileUrl: null, an http(s) URL or a path on the page\'s server',
      'viewer.host: null or a host name with an optional :port',
      'pins[1]: needs "name" and "pin" (0 to 255), optional "key" and "gamepadButton"',
    ]);
    assert.equal(profile.throttle.type, 1);
    assert.equal(profile.throttle.mode, 3);
    assert.equal(profile.throttle.forward, 100);
    assert.equal(profile.map.tileUrl, null);
    assert.equal(profile.map.latitudeHemisphere, 'S');
    assert.deepEqual(profile.pins.map((p) => p.name), ['Horn']);
  });

  test('a profile that is not an object gives the defaults and says so', () => {
    for (const raw of [null, [], 'x', 3]) {
      const { profile, errors } = parseProfile(raw);
      assert.deepEqual(errors, ['the profile is not a JSON object']);
      assert.deepEqual(profile, structuredClone(DEFAULT_PROFILE));
    }
  });

  test('the viewer page is https://<host>?dev=<id>, and absent without a host', () => {
    assert.equal(viewerUrl({ viewer: { host: 'cam.example.com:8443', device: 'dunecrawl0004' } }), 'https://cam.example.com:8443?dev=dunecrawl0004');
    assert.equal(viewerUrl({ viewer: { host: null, device: 'dunecrawl0004' } }), null);
  });
});
