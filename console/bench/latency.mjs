// Key press to frame: how long from a key going down in the browser to its
// control frame on the car's control port, through the page, the broker and
// the daemon. Prints figures; asserts nothing.
//
//   node bench/latency.mjs [presses]     (default 300; run `npm run build` first)
//
// The clock starts when the key event is handed to the browser (Chrome
// DevTools protocol) and stops at the rig's time stamp for the frame: both
// CLOCK_MONOTONIC.
import { setTimeout as sleep } from 'node:timers/promises';
import { startSession, waitUntilDriving } from '../tests/browser.mjs';
import { FULL_THROTTLE, NEUTRAL_THROTTLE } from '../tests/frames.mjs';
import { monotonic } from '../tests/rig.mjs';

const presses = Number(process.argv[2] ?? 300);
const session = await startSession();
const frameAfter = async (hex, since) => {
  for (let waited = 0; waited < 2000; waited += 2) {
    const frame = session.rig.frames.find((f) => f.t >= since && f.hex === hex);
    if (frame) return frame.t;
    await sleep(2);
  }
  throw new Error(`no ${hex} within 2 s`);
};

try {
  const { page } = await session.open();
  await waitUntilDriving(page);
  const down = [];
  const up = [];
  for (let i = 0; i < presses; i += 1) {
    let t = monotonic();
    await page.keyboard.down('ArrowUp');
    down.push((await frameAfter(FULL_THROTTLE, t)) - t);
    await sleep(20);
    t = monotonic();
    await page.keyboard.up('ArrowUp');
    up.push((await frameAfter(NEUTRAL_THROTTLE, t)) - t);
    // Off the 100 ms re-send beat, so no re-send stands in for a press.
    await sleep(30 + Math.random() * 40);
  }
  const report = (name, samples) => {
    const ms = samples.map((s) => s * 1000).sort((a, b) => a - b);
    const at = (q) => ms[Math.min(ms.length - 1, Math.floor(q * ms.length))].toFixed(2);
    console.log(`${name.padEnd(22)} n=${ms.length}  p50 ${at(0.5)} ms  p90 ${at(0.9)} ms  p99 ${at(0.99)} ms  max ${ms[ms.length - 1].toFixed(2)} ms`);
  };
  report('key down -> frame', down);
  report('key up -> neutral frame', up);
  const rt = await page.textContent('#round-trip');
  console.log(`page's own round trip to the broker: ${rt}`);
} finally {
  await session.stop();
}
