// The control profile (profile.json): how the operator's controls become
// command values, and which pins, map tiles and camera viewer this car has.
// Documented in README.md ("The control profile").

export const DEFAULT_PROFILE = Object.freeze({
  throttle: { type: 1, mode: 1, forward: 100, reverse: -100 },
  steering: { type: 1, mode: 2, left: -100, right: 100 },
  steps: 10,
  pins: [{ name: 'Headlights', pin: 7, key: 'KeyL', gamepadButton: 3 }],
  gamepad: {
    throttleAxis: 1,
    throttleInverted: true,
    steeringAxis: 2,
    steeringInverted: false,
    deadzone: 0.15,
    stopButton: 1,
  },
  map: {
    tileUrl: null,
    attribution: '',
    maxZoom: 19,
    latitudeHemisphere: 'N',
    longitudeHemisphere: 'E',
  },
  viewer: { host: null, device: 'dunecrawl0004' },
});

const isByte = (v) => Number.isInteger(v) && v >= 0 && v <= 255;
// Values outside this range would wrap in the car's arithmetic (val x 3 / 4
// kept to its low byte) and turn full throttle into something else.
const isCommandValue = (v) => Number.isInteger(v) && v >= -170 && v <= 170;
const isIndex = (v) => Number.isInteger(v) && v >= 0 && v < 64;
// A tile server's address, or a folder on the page's own server
// ("tiles/{z}/{x}/{y}.png"): nothing with another scheme.
const isTileUrl = (v) => typeof v === 'string' && (/^https?:\/\//.test(v) || /^(?!\/\/)[^:]+$/.test(v));
const isHostPort = (v) => typeof v === 'string' && /^[A-Za-z0-9.-]+(:\d{1,5})?$/.test(v);

// Returns { profile, errors }: every field that is wrong is named, and falls
// back to its default so one typo does not leave the operator without controls.
export function parseProfile(raw) {
  const errors = [];
  const base = structuredClone(DEFAULT_PROFILE);
  if (raw === null || typeof raw !== 'object' || Array.isArray(raw)) {
    return { profile: base, errors: ['the profile is not a JSON object'] };
  }
  const take = (section, field, valid, what) => {
    const from = raw[section];
    if (from === undefined || from[field] === undefined) return;
    if (valid(from[field])) base[section][field] = from[field];
    else errors.push(`${section}.${field}: ${what}`);
  };
  for (const field of ['type', 'mode']) {
    take('throttle', field, isByte, 'an integer 0 to 255');
    take('steering', field, isByte, 'an integer 0 to 255');
  }
  for (const field of ['forward', 'reverse']) take('throttle', field, isCommandValue, 'an integer -170 to 170');
  for (const field of ['left', 'right']) take('steering', field, isCommandValue, 'an integer -170 to 170');
  for (const field of ['throttleAxis', 'steeringAxis', 'stopButton']) take('gamepad', field, isIndex, 'an index 0 to 63');
  for (const field of ['throttleInverted', 'steeringInverted']) take('gamepad', field, (v) => typeof v === 'boolean', 'true or false');
  take('gamepad', 'deadzone', (v) => typeof v === 'number' && v >= 0 && v < 1, 'a number from 0 to below 1');
  take('map', 'tileUrl', (v) => v === null || isTileUrl(v), 'null, an http(s) URL or a path on the page\'s server');
  take('map', 'attribution', (v) => typeof v === 'string', 'a string');
  take('map', 'maxZoom', (v) => Number.isInteger(v) && v >= 1 && v <= 22, 'an integer 1 to 22');
  take('map', 'latitudeHemisphere', (v) => v === 'N' || v === 'S', '"N" or "S"');
  take('map', 'longitudeHemisphere', (v) => v === 'E' || v === 'W', '"E" or "W"');
  take('viewer', 'host', (v) => v === null || isHostPort(v), 'null or a host name with an optional :port');
  take('viewer', 'device', (v) => typeof v === 'string' && /^[A-Za-z0-9_-]{1,64}$/.test(v), 'letters, digits, "_" or "-"');
  if (raw.steps !== undefined) {
    if (Number.isInteger(raw.steps) && raw.steps >= 1 && raw.steps <= 100) base.steps = raw.steps;
    else errors.push('steps: an integer 1 to 100');
  }
  if (raw.pins !== undefined) {
    if (!Array.isArray(raw.pins)) errors.push('pins: a list');
    else {
      base.pins = [];
      raw.pins.forEach((pin, i) => {
        const ok = pin && typeof pin.name === 'string' && isByte(pin.pin)
          && (pin.key === undefined || typeof pin.key === 'string')
          && (pin.gamepadButton === undefined || isIndex(pin.gamepadButton));
        if (ok) base.pins.push({ name: pin.name, pin: pin.pin, key: pin.key, gamepadButton: pin.gamepadButton });
        else errors.push(`pins[${i}]: needs "name" and "pin" (0 to 255), optional "key" and "gamepadButton"`);
      });
    }
  }
  return { profile: base, errors };
}

// An axis position in -1..1 becomes the command value: quantised to
// `steps` per direction, so a wavering stick does not send a new command for
// every hundredth, and neutral is exactly 0.
export function axisValue(position, negativeEnd, positiveEnd, steps) {
  const clamped = Math.max(-1, Math.min(1, position));
  const quantised = Math.round(Math.abs(clamped) * steps) / steps;
  if (quantised === 0) return 0;
  return Math.round(quantised * (clamped > 0 ? positiveEnd : negativeEnd));
}

export function commandValues(profile, axes) {
  return {
    throttle: axisValue(axes.throttle, profile.throttle.reverse, profile.throttle.forward, profile.steps),
    steering: axisValue(axes.steering, profile.steering.left, profile.steering.right, profile.steps),
  };
}

// A stick reading in -1..1 with the dead zone cut out and the rest stretched
// back to the full range.
export function stickPosition(reading, deadzone, inverted) {
  const r = Number.isFinite(reading) ? reading : 0;
  const magnitude = Math.abs(r);
  if (magnitude <= deadzone) return 0;
  const scaled = Math.min(1, (magnitude - deadzone) / (1 - deadzone));
  return (r < 0) !== inverted ? -scaled : scaled;
}

export function viewerUrl(profile) {
  const { host, device } = profile.viewer;
  return host ? `https://${host}?dev=${encodeURIComponent(device)}` : null;
}
