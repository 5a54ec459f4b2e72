// The test rig, seen from the console's tests: dunecrawl-rig runs a broker
// (with a WebSockets listener serving the console), the daemon on
// pseudo-terminals, and reports every control frame the daemon writes.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const consoleDir = dirname(dirname(fileURLToPath(import.meta.url)));
export const RIG_PATH = resolve(consoleDir, process.env.DUNECRAWL_RIG ?? '../build/testkit/dunecrawl-rig');

// Seconds on CLOCK_MONOTONIC, the clock of the rig's frame times.
export const monotonic = () => Number(process.hrtime.bigint()) / 1e9;

export async function startRig({ websockets, device, extraArgs = [] } = {}) {
  if (!existsSync(RIG_PATH)) {
    throw new Error(`no test rig at ${RIG_PATH}: build it (cmake --build build --target dunecrawl-rig) or set DUNECRAWL_RIG`);
  }
  const args = [...extraArgs];
  if (websockets) args.push('--websockets', websockets);
  if (device) args.push('--device', device);
  const child = spawn(RIG_PATH, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const frames = [];
  const events = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    let event;
    try {
      event = JSON.parse(line);
    } catch {
      return;
    }
    if (event.event === 'frame') frames.push(event);
    events.push(event);
    for (const waiter of [...waiters]) {
      if (waiter.match(event)) {
        waiters.splice(waiters.indexOf(waiter), 1);
        waiter.resolve(event);
      }
    }
  });
  const exited = new Promise((resolveExit) => child.on('exit', resolveExit));

  function waitFor(match, timeoutMs, what) {
    return new Promise((resolveWait, reject) => {
      const timer = setTimeout(() => reject(new Error(`rig: no ${what} within ${timeoutMs} ms`)), timeoutMs);
      waiters.push({ match, resolve: (event) => { clearTimeout(timer); resolveWait(event); } });
    });
  }

  const ready = await Promise.race([
    waitFor((e) => e.event === 'ready', 30000, 'ready line'),
    exited.then((code) => { throw new Error(`rig exited with ${code} before it was ready`); }),
  ]);

  return {
    ready,
    frames,
    events,
    command(line) {
      child.stdin.write(`${line}\n`);
    },
    waitFor,
    // The daemon's process now: each start prints a ready line of its own.
    daemonPid: () => events.findLast((e) => e.event === 'ready').daemon_pid,
    // Frames from `since` (monotonic seconds) on.
    framesSince: (since) => frames.filter((f) => f.t >= since),
    async stop() {
      child.stdin.end('quit\n');
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
    },
  };
}
