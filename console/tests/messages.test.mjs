import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { classifyMessage, MAX_DOCUMENT_BYTES, pinCommand, pwmCommand, refreshCameraCommand, stopCommand } from '../src/messages.js';
import { createRoundTrip, WINDOW } from '../src/roundtrip.js';

const bytes = (text) => new TextEncoder().encode(text);
const classify = (text) => classifyMessage(typeof text === 'string' ? bytes(text) : text, { lat: 'N', lon: 'E' });
const STATUS = '{"body":{"ip":"192.0.2.2","ID":"dunecrawl0005","N":"5006.65400","E":"00840.94956"},"head":{"message_type":1}}';

describe('commands sent', () => {
  test('are the documents the car takes', () => {
    assert.equal(pwmCommand(1, 2, 100), '{"head":{"message_type":3},"body":{"pwm_ctrl":{"type":1,"mode":2,"val":100},"pin_setctrl":null}}');
    assert.equal(pinCommand(7, 1), '{"head":{"message_type":4},"body":{"pwm_ctrl":null,"pin_setctrl":{"pin":7,"val":1}}}');
    assert.equal(stopCommand(), '{"head":{"message_type":0},"body":{"pwm_ctrl":null,"pin_setctrl":null}}');
    assert.equal(refreshCameraCommand(), '{"head":{"message_type":2},"body":{"pwm_ctrl":null,"pin_setctrl":null}}');
  });

  test('come back recognisable as ours, with their sequence number', () => {
    const echo = classify(pwmCommand(1, 1, 100, { console: 'ab12', seq: 7 }));
    assert.deepEqual(echo, { kind: 'command', code: 3, motion: true, sender: 'ab12', seq: 7 });
  });
});

describe('messages received on a device topic', () => {
  test('the car\'s status document', () => {
    assert.deepEqual(classify(STATUS), {
      kind: 'status', id: 'dunecrawl0005', ip: '192.0.2.2', disconnected: false,
      position: { lat: 50 + 6.654 / 60, lon: 8 + 40.94956 / 60 },
    });
    const afterStop = classify(STATUS.replace('"message_type":1', '"message_type":0').replace('"5006.65400"', '""').replace('"00840.94956"', '""'));
    assert.equal(afterStop.disconnected, true);
    assert.equal(afterStop.position, null, 'no fix yet');
  });

  test('another operator\'s commands, spelt in any letter case as the car accepts them', () => {
    assert.deepEqual(classify('{"HEAD":{"Message_Type":3},"Body":{"PWM_CTRL":{"type":1,"mode":1,"val":50},"pin_setctrl":null}}'),
      { kind: 'command', code: 3, motion: true, sender: null, seq: null });
    assert.equal(classify('{"head":{"message_type":2.9},"body":{"pwm_ctrl":null,"pin_setctrl":null}}').code, 2);
    assert.equal(classify('{"head":{"message_type":2},"body":{"pwm_ctrl":null,"pin_setctrl":null}}').motion, false);
  });

  test('bad input is named, never thrown', () => {
    const cases = [
      ['{"body":', 'not JSON'],
      ['', 'not JSON'],
      [new Uint8Array([0x7b, 0xff, 0x7d]), 'not JSON'], // not UTF-8
      ['[1,2]', 'not a JSON object'],
      ['null', 'not a JSON object'],
      ['{"head":1,"body":{}}', 'no "head" and "body" objects'],
      ['{"head":{"message_type":"1"},"body":{}}', '"message_type" is not a number'],
      ['{"body":{"ip":"","ID":"x","N":""},"head":{"message_type":1}}', 'status without string "E"'],
      ['{"body":{"ip":1,"ID":2,"N":"","E":""},"head":{"message_type":1}}', 'status without string "ip", "ID"'],
      ['{"body":{"ip":"","ID":"x","N":"5006.654","E":"east"},"head":{"message_type":1}}', 'status with position "5006.654", "east"'],
      ['{"body":{"ip":"","ID":"x","N":"5006.654","E":""},"head":{"message_type":1}}', 'status with position "5006.654", ""'],
      ['{"body":{"ip":"","ID":"x","N":"","E":""},"head":{"message_type":5}}', 'status with "message_type" 5'],
      [`{"body":{"ip":"","ID":"${'x'.repeat(65)}","N":"","E":""},"head":{"message_type":1}}`, 'status without string "ID"'],
      [new Uint8Array(MAX_DOCUMENT_BYTES + 1), `too large (${MAX_DOCUMENT_BYTES + 1} bytes)`],
    ];
    for (const [input, reason] of cases) assert.deepEqual(classify(input), { kind: 'bad', reason }, String(input).slice(0, 60));
  });
});

describe('round trip', () => {
  test('p50 and worst over the last 100 echoes; echoes of unknown or forgotten commands are not counted', () => {
    const rt = createRoundTrip();
    assert.equal(rt.summary(), null);
    // 150 commands with round trips 1..150 ms: only the last 100 (51..150) count.
    for (let i = 1; i <= 150; i += 1) {
      const seq = rt.sent(i * 1000);
      assert.equal(rt.echoed(seq, i * 1000 + i), i);
    }
    assert.deepEqual(rt.summary(), { p50: 100, worst: 150, count: WINDOW });
    assert.equal(rt.echoed(9999, 0), null);
    const late = rt.sent(200000);
    rt.sent(211000); // more than 10 s later: the first is given up
    assert.equal(rt.echoed(late, 211001), null);
  });
});
