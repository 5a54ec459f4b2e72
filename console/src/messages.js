import { nmeaToDegrees } from './nmea.js';

// What goes on the device topic: the command documents the console sends,
// and the sorting of everything it receives there.

// Beyond this a document is not the car's: its status is about 100 bytes.
export const MAX_DOCUMENT_BYTES = 4096;

export const CODE_STOP = 0;
export const CODE_REFRESH_CAMERA = 2;
export const CODE_PWM = 3;
export const CODE_PIN = 4;

// The car ignores members it does not know; "console" and "seq" in the head
// let this page tell its own commands from another operator's when they come
// back, and time the round trip of each.
function document(code, pwm, pin, sender) {
  const head = { message_type: code };
  if (sender) Object.assign(head, sender);
  return JSON.stringify({ head, body: { pwm_ctrl: pwm, pin_setctrl: pin } });
}

export const pwmCommand = (type, mode, val, sender) => document(CODE_PWM, { type, mode, val }, null, sender);
export const pinCommand = (pin, val, sender) => document(CODE_PIN, null, { pin, val }, sender);
export const stopCommand = (sender) => document(CODE_STOP, null, null, sender);
export const refreshCameraCommand = (sender) => document(CODE_REFRESH_CAMERA, null, null, sender);

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// The car looks members up without regard to letter case, so a command
// spelt "HEAD" still drives it; classify it the way the car would.
function member(object, name) {
  const lower = name.toLowerCase();
  for (const key of Object.keys(object)) if (key.toLowerCase() === lower) return { present: true, value: object[key] };
  return { present: false, value: undefined };
}

const MOTION_CODES = new Set([CODE_STOP, CODE_PWM, CODE_PIN]);

// Sorts one message from the device topic:
//   { kind: 'status', id, ip, position, disconnected }  the car's status;
//       position { lat, lon } in degrees, or null before the car's first fix
//   { kind: 'command', code, motion, sender, seq }       a command document
//   { kind: 'bad', reason }                              anything else
// hemispheres ({ lat: 'N' | 'S', lon: 'E' | 'W' }) stand in for the letters
// the status document leaves out.
function parseDocument(bytes) {
  if (bytes.length > MAX_DOCUMENT_BYTES) return { bad: `too large (${bytes.length} bytes)` };
  try {
    const doc = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
    return isObject(doc) ? { doc } : { bad: 'not a JSON object' };
  } catch {
    return { bad: 'not JSON' };
  }
}

// A car's start-up window is seconds; a larger figure would lock the controls.
const MAX_STARTING_MS = 30000;

// A car's link document, from "<device>/link":
//   { kind: 'link', id, online, startingMs }   startingMs: 0 when absent
//   { kind: 'bad', reason }
export function classifyLinkDocument(bytes) {
  const { doc, bad } = parseDocument(bytes);
  if (bad) return { kind: 'bad', reason: bad };
  if (typeof doc.ID !== 'string' || doc.ID.length > 64 || typeof doc.online !== 'boolean') {
    return { kind: 'bad', reason: 'link document without string "ID" and true or false "online"' };
  }
  const starting = doc.starting_ms ?? 0;
  if (!Number.isFinite(starting) || starting < 0) return { kind: 'bad', reason: `link document with "starting_ms" ${starting}` };
  return { kind: 'link', id: doc.ID, online: doc.online, startingMs: Math.min(starting, MAX_STARTING_MS) };
}

export function classifyMessage(bytes, hemispheres) {
  const { doc, bad } = parseDocument(bytes);
  if (bad) return { kind: 'bad', reason: bad };
  const head = member(doc, 'head').value;
  const body = member(doc, 'body').value;
  if (!isObject(head) || !isObject(body)) return { kind: 'bad', reason: 'no "head" and "body" objects' };
  const type = member(head, 'message_type').value;
  if (typeof type !== 'number') return { kind: 'bad', reason: '"message_type" is not a number' };

  if (member(body, 'pwm_ctrl').present && member(body, 'pin_setctrl').present) {
    const code = Math.trunc(type);
    return {
      kind: 'command',
      code,
      motion: MOTION_CODES.has(code),
      sender: typeof head.console === 'string' ? head.console : null,
      seq: Number.isInteger(head.seq) ? head.seq : null,
    };
  }

  const fields = ['ip', 'ID', 'N', 'E'];
  const wrong = fields.filter((name) => typeof body[name] !== 'string' || body[name].length > 64);
  if (wrong.length > 0) return { kind: 'bad', reason: `status without string ${wrong.map((n) => `"${n}"`).join(', ')}` };
  if (type !== 0 && type !== 1) return { kind: 'bad', reason: `status with "message_type" ${type}` };
  const lat = nmeaToDegrees(body.N, 'lat', hemispheres.lat);
  const lon = nmeaToDegrees(body.E, 'lon', hemispheres.lon);
  if (lat === undefined || lon === undefined || (lat === null) !== (lon === null)) {
    return { kind: 'bad', reason: `status with position "${body.N}", "${body.E}"` };
  }
  const position = lat === null ? null : { lat, lon };
  return { kind: 'status', id: body.ID, ip: body.ip, position, disconnected: type === 0 };
}
