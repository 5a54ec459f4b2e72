import assert from 'node:assert/strict';
import { test } from 'node:test';
import { nmeaToDegrees } from '../src/nmea.js';

test('NMEA degrees and minutes become signed decimal degrees', () => {
  const cases = [
    // text, axis, hemisphere from the profile, expected degrees
    ['5006.65400', 'lat', 'N', 50 + 6.654 / 60],
    ['00840.94956', 'lon', 'E', 8 + 40.94956 / 60],
    ['5006.65400', 'lat', 'S', -(50 + 6.654 / 60)],
    ['00840.94956', 'lon', 'W', -(8 + 40.94956 / 60)],
    ['3352.1280S', 'lat', 'N', -(33 + 52.128 / 60)], // a letter in the text wins over the profile
    ['15112.3340E', 'lon', 'W', 151 + 12.334 / 60],
    ['0000.0000', 'lat', 'N', 0],
    ['9000.0000', 'lat', 'N', 90],
    ['18000.0000', 'lon', 'E', 180],
    ['4807', 'lat', 'N', 48 + 7 / 60], // no fraction of a minute
  ];
  for (const [text, axis, hemisphere, expected] of cases) {
    assert.ok(Math.abs(nmeaToDegrees(text, axis, hemisphere) - expected) < 1e-9, `${text} ${axis} ${hemisphere}`);
  }
});

test('an empty field is no fix yet; anything else that is not a position is rejected', () => {
  assert.equal(nmeaToDegrees('', 'lat', 'N'), null);
  const bad = [
    ['5060.0000', 'lat'], // 60 minutes
    ['9000.0001', 'lat'],
    ['18000.0001', 'lon'],
    ['-5006.654', 'lat'],
    ['5006.654E', 'lat'], // a longitude's letter on a latitude
    ['50.06654', 'lat'], // decimal degrees, not ddmm
    ['5006,654', 'lat'],
    ['abc', 'lon'],
    [' 5006.654', 'lat'],
  ];
  for (const [text, axis] of bad) assert.equal(nmeaToDegrees(text, axis, axis === 'lat' ? 'N' : 'E'), undefined, text);
});
