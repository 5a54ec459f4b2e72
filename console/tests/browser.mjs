// A real browser for the console's tests: Debian's chromium, headless,
// driven by playwright-core. The page may talk to loopback only; anything
// else it asks for is refused and recorded, so a test can fail on it.
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { startRig } from './rig.mjs';

const consoleDir = dirname(dirname(fileURLToPath(import.meta.url)));
// The chromium to drive: $CHROMIUM, else the first chromium on PATH.
function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = join(dir, name);
      if (existsSync(candidate)) return candidate;
    }
  }
  throw new Error('no chromium on PATH (Debian package chromium), and CHROMIUM is not set');
}
const CHROMIUM = findChromium();

// A copy of dist/ whose profile points the map at a tile server that is not
// there (loopback port 9, the discard port, closed here): the blank-map case.
export function servedConsole(profileChanges = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'dunecrawl-console-'));
  cpSync(join(consoleDir, 'dist'), dir, { recursive: true });
  const profile = JSON.parse(readFileSync(join(consoleDir, 'profile.json'), 'utf8'));
  merge(profile, { map: { tileUrl: 'http://127.0.0.1:9/{z}/{x}/{y}.png' } });
  writeFileSync(join(dir, 'profile.json'), JSON.stringify(merge(profile, profileChanges)));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

function merge(base, changes) {
  for (const [key, value] of Object.entries(changes)) {
    base[key] = value && typeof value === 'object' && !Array.isArray(value) ? merge(base[key] ?? {}, value) : value;
  }
  return base;
}

// Playwright starts chromium with a fresh --user-data-dir of its own (it
// refuses one in args) and with --no-sandbox. Through a browser server, so
// that a test can kill the browser's process.
export async function launchBrowser() {
  const server = await chromium.launchServer({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
    ],
  });
  const browser = await chromium.connect(server.wsEndpoint());
  return {
    browser,
    pid: server.process().pid,
    async close() {
      await browser.close().catch(() => {});
      await server.close().catch(() => {});
    },
  };
}

const isLoopback = (url) => {
  const { protocol, hostname } = new URL(url);
  if (protocol === 'data:' || protocol === 'blob:' || protocol === 'about:') return true;
  return hostname === '127.0.0.1' || hostname === '[::1]' || hostname === 'localhost' || hostname.startsWith('127.');
};

// Opens the console from the rig's broker, connected through the address's
// fragment. Returns the page and the list of non-loopback requests it tried.
// contextOptions: Playwright's, e.g. a phone's { viewport, isMobile, hasTouch };
// fragment false: the page opens unconnected, with the form.
export async function openConsole(browser, ready, {
  password = ready.password, url = `ws://127.0.0.1:${ready.ws_port}`, initScript, contextOptions, fragment = true,
} = {}) {
  const context = await browser.newContext(contextOptions);
  const offLoopback = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (isLoopback(url)) return route.continue();
    offLoopback.push(url);
    return route.abort();
  });
  const page = await context.newPage();
  if (initScript) await page.addInitScript(initScript);
  const settings = new URLSearchParams({ url, user: ready.user, password, device: ready.device });
  await page.goto(`http://127.0.0.1:${ready.ws_port}/${fragment ? `#${settings}` : ''}`);
  return { page, context, offLoopback };
}

// Resolves once the page drives: connected, the car's status fresh and the
// window focused.
export async function waitUntilDriving(page, timeoutMs = 10000) {
  await page.waitForFunction(
    () => document.getElementById('link-state').dataset.state === 'connected'
      && !document.getElementById('drive').classList.contains('disabled'),
    null,
    { timeout: timeoutMs },
  );
}

// Resolves once the banner's word matches `word` (a RegExp); fails naming
// what the banner said instead.
export async function bannerReads(page, word, timeoutMs = 5000) {
  await page.waitForFunction((source) => new RegExp(source).test(document.getElementById('banner-word').textContent), word.source, { timeout: timeoutMs })
    .catch(async () => assert.fail(`banner: expected ${word}, shows "${await page.textContent('#banner')}"`));
}

// The viewports the console is laid out for; phones with touch.
export const VIEWPORTS = {
  desktop: { viewport: { width: 1280, height: 800 } },
  phone: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
  'phone-landscape': { viewport: { width: 844, height: 390 }, isMobile: true, hasTouch: true },
};

// Screenshots for people to look at, kept by the test run in screenshots/
// (not committed).
export const SCREENSHOTS = join(consoleDir, 'screenshots');
export async function keepScreenshot(page, name) {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`) });
}

// One rig, one browser and a served copy of the console for a test file.
export async function startSession(profileChanges) {
  const served = servedConsole(profileChanges);
  const rig = await startRig({ websockets: served.dir });
  const { browser, close } = await launchBrowser();
  const contexts = [];
  const offLoopback = [];
  return {
    rig,
    browser,
    servedDir: served.dir,
    async open(options) {
      const opened = await openConsole(browser, rig.ready, options);
      contexts.push(opened.context);
      offLoopback.push(opened.offLoopback);
      return opened;
    },
    // Closing a page stops the car (its stop on the way out, then the will);
    // those frames land before the next test starts counting.
    // Fails when a page asked for anything beyond loopback.
    async closePages() {
      for (const context of contexts.splice(0)) await context.close().catch(() => {});
      await new Promise((resolve) => setTimeout(resolve, 500));
      const asked = offLoopback.splice(0).flat();
      if (asked.length > 0) throw new Error(`the page asked for addresses beyond loopback: ${asked.join(', ')}`);
    },
    async stop() {
      await this.closePages();
      await close();
      await rig.stop();
      served.remove();
    },
  };
}
