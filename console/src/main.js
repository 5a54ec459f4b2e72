// The console page: wires the link, the inputs, the deadman and the panels.
// Everything from the broker reaches the page through textContent only.

import { connect } from '../node_modules/mqtt/dist/mqtt.esm.js';
import { checkUrl, openLink } from './connection.js';
import { createDeadman } from './deadman.js';
import { createFleet } from './fleet.js';
import { createFleetView } from './fleet-view.js';
import { createGamepad } from './inputs/gamepad.js';
import { createKeyboard } from './inputs/keyboard.js';
import { createTouchPad } from './inputs/touch.js';
import { createMap } from './map.js';
import { classifyMessage, pinCommand, pwmCommand, refreshCameraCommand, stopCommand } from './messages.js';
import { commandValues, DEFAULT_PROFILE, parseProfile, viewerUrl } from './profile.js';
import { createRoundTrip } from './roundtrip.js';
import { freshness } from './status.js';
import { loadRemembered, readFragment, remember } from './store.js';

const $ = (id) => document.getElementById(id);
const now = () => performance.now();

// --- profile -------------------------------------------------------------

async function loadProfile() {
  try {
    const response = await fetch('profile.json', { cache: 'no-store' });
    if (!response.ok) return { profile: structuredClone(DEFAULT_PROFILE), errors: [`profile.json: HTTP ${response.status}`] };
    return parseProfile(await response.json());
  } catch (err) {
    return { profile: structuredClone(DEFAULT_PROFILE), errors: [`profile.json: ${err.message}`] };
  }
}

function run(profile, profileErrors) {
  if (profileErrors.length > 0) {
    $('profile-errors').textContent = `Profile: ${profileErrors.join('; ')} (defaults used for these)`;
    $('profile-errors').hidden = false;
  }
  const hemispheres = { lat: profile.map.latitudeHemisphere, lon: profile.map.longitudeHemisphere };

  // --- state ---------------------------------------------------------------

  // Tells this page's commands from another operator's when they come back.
  const senderId = Array.from(crypto.getRandomValues(new Uint8Array(4)), (b) => b.toString(16).padStart(2, '0')).join('');
  const deadman = createDeadman(['throttle', 'steering']);
  const roundTrip = createRoundTrip();
  const fleet = createFleet();
  const map = createMap($('map'), profile.map);
  const pinState = new Map(profile.pins.map((pin) => [pin.pin, 0]));
  let link = null;
  let lastStatusAt = null;
  let badCount = 0;
  let resendTimer = null;
  // Shown after a stop until the operator drives again.
  let stopped = false;
  // Callbacks of a link that has been replaced (another car picked) still
  // fire as it closes; only the current one's count.
  let linkGeneration = 0;

  // --- sending -------------------------------------------------------------

  function publish(makeDocument) {
    if (!link) return;
    const seq = roundTrip.sent(now());
    link.publish(makeDocument({ console: senderId, seq }));
  }

  function sendAxes(sends) {
    for (const { axis, val } of sends) {
      const { type, mode } = profile[axis];
      publish((sender) => pwmCommand(type, mode, val, sender));
      $(`${axis}-val`).textContent = String(val);
      if (val !== 0) stopped = false;
    }
  }

  function rescheduleResend() {
    clearTimeout(resendTimer);
    const due = deadman.nextDueAt();
    if (due === null) return;
    resendTimer = setTimeout(() => {
      sendAxes(deadman.tick(now()));
      rescheduleResend();
    }, Math.max(1, due - now()));
  }

  function controlsChanged() {
    const axes = { throttle: 0, steering: 0 };
    for (const source of [keyboard, touch, gamepad]) {
      const a = source.axes();
      axes.throttle += a.throttle;
      axes.steering += a.steering;
    }
    sendAxes(deadman.drive(commandValues(profile, axes), now()));
    rescheduleResend();
  }

  function stopCar() {
    deadman.stop();
    clearTimeout(resendTimer);
    publish(stopCommand);
    $('throttle-val').textContent = '0';
    $('steering-val').textContent = '0';
    stopped = true;
    renderDrive();
  }

  function togglePin(pin) {
    if (deadman.isBlocked()) return;
    const val = pinState.get(pin.pin) ? 0 : 1;
    pinState.set(pin.pin, val);
    publish((sender) => pinCommand(pin.pin, val, sender));
    renderPins();
  }

  // --- blocking: hidden, unfocused, stale, offline --------------------------

  const BLOCK_TEXT = {
    offline: 'Not connected.',
    stale: 'No fresh status from the car.',
    hidden: 'Page hidden.',
    unfocused: 'Window not focused: click here and press a control to drive.',
  };

  function setBlocked(reason, blocked) {
    const was = deadman.blockers().includes(reason);
    if (blocked && !was) {
      sendAxes(deadman.block(reason, now()));
      // Key-ups and finger lifts will not reach a page that lost focus.
      keyboard.releaseAll();
      touch.releaseAll();
      clearTimeout(resendTimer);
    } else if (!blocked && was) {
      deadman.unblock(reason);
    }
    renderDrive();
  }

  function renderDrive() {
    const blockers = deadman.blockers();
    $('drive').classList.toggle('disabled', blockers.length > 0);
    for (const button of document.querySelectorAll('#pad button, #pins button')) button.disabled = blockers.length > 0;
    $('refresh-camera').disabled = !link || blockers.includes('offline');
    $('stop').disabled = !link;
    const note = stopped ? 'Stopped. Let go and press a control again to drive.' : '';
    $('drive-state').textContent = blockers.length > 0 ? blockers.map((b) => BLOCK_TEXT[b]).join(' ') : note;
  }

  function renderPins() {
    for (const button of $('pins').children) {
      button.setAttribute('aria-pressed', pinState.get(Number(button.dataset.pin)) ? 'true' : 'false');
    }
  }

  // --- inputs --------------------------------------------------------------

  const keyboard = createKeyboard(window, profile.pins, { onChange: controlsChanged, onStop: stopCar, onPin: togglePin });
  const touch = createTouchPad($('pad'), { onChange: controlsChanged });
  const gamepad = createGamepad(profile, {
    onChange: controlsChanged,
    onStop: stopCar,
    onPin: togglePin,
    onSeen: (id) => { $('gamepad-state').textContent = id ? `Gamepad: ${id}` : 'No gamepad.'; },
  });

  for (const pin of profile.pins) {
    const button = document.createElement('button');
    button.type = 'button';
    button.dataset.pin = String(pin.pin);
    button.textContent = pin.key ? `${pin.name} (${pin.key.replace(/^Key/, '')})` : pin.name;
    button.addEventListener('click', () => togglePin(pin));
    $('pins').append(button);
  }
  renderPins();
  $('stop').addEventListener('click', stopCar);
  $('refresh-camera').addEventListener('click', () => publish(refreshCameraCommand));

  document.addEventListener('visibilitychange', () => setBlocked('hidden', document.visibilityState !== 'visible'));
  window.addEventListener('blur', () => setBlocked('unfocused', true));
  window.addEventListener('focus', () => setBlocked('unfocused', false));
  // Closing the page: stop the car now rather than after the watchdog; the
  // broker's will follows when the socket drops.
  window.addEventListener('pagehide', () => link?.publish(stopCommand({ console: senderId })));

  // --- incoming ------------------------------------------------------------

  function onMessage(topic, payload) {
    const message = classifyMessage(payload, hemispheres);
    if (message.kind === 'bad') {
      badCount += 1;
      $('bad-input').textContent = `${badCount} bad document${badCount === 1 ? '' : 's'}; last on "${topic}": ${message.reason}`;
      return;
    }
    if (message.kind === 'status') {
      fleet.status(topic, message, Date.now());
      if (topic === link?.device) showStatus(message);
      return;
    }
    if (topic !== link?.device) return;
    if (message.sender === senderId) {
      if (message.seq !== null) roundTrip.echoed(message.seq, now());
      return;
    }
    if (message.motion) fleet.foreignCommand(now());
  }

  function showStatus(status) {
    lastStatusAt = now();
    $('status-id').textContent = status.id;
    $('status-ip').textContent = status.ip || 'none';
    $('status-flag').textContent = status.disconnected ? 'disconnected (stop command received)' : 'connected';
    if (status.position) {
      $('status-position').textContent = `${status.position.lat.toFixed(6)}, ${status.position.lon.toFixed(6)}`;
      map.position(status.position);
    } else {
      $('status-position').textContent = 'no GPS fix yet';
    }
    refreshLiveFields();
  }

  const fleetView = createFleetView($('fleet-rows'), (topic) => {
    $('device').value = topic;
    startLink();
  });
  const renderFleet = () => fleetView.render(fleet.list(), link?.device, Date.now());

  // Ages, staleness, round trip, the other-operator warning and the fleet
  // list change with time alone.
  function refreshLiveFields() {
    const { age, stale } = freshness(lastStatusAt, now());
    $('status-age').textContent = age === null ? 'none yet' : `${(age / 1000).toFixed(1)} s ago`;
    const warning = $('stale-warning');
    warning.hidden = !stale || !link;
    warning.textContent = lastStatusAt === null
      ? 'Waiting for the car\'s first status document: controls are off until it comes.'
      : `Stale: no status from the car for ${(age / 1000).toFixed(0)} s. The car, its link or the broker is gone; controls are off.`;
    setBlocked('stale', stale);
    const rt = roundTrip.summary();
    $('round-trip').textContent = rt ? `p50 ${rt.p50.toFixed(0)} ms · worst ${rt.worst.toFixed(0)} ms (last ${rt.count})` : '–';
    $('other-operator').hidden = !fleet.otherOperatorActive(now());
    renderFleet();
  }
  setInterval(refreshLiveFields, 250);

  // --- connection ----------------------------------------------------------

  function showLinkState(state, text) {
    $('link-state').dataset.state = state;
    $('link-state').textContent = text;
    setBlocked('offline', state !== 'connected');
    $('disconnect').disabled = state === 'closed' || state === 'refused';
  }

  function startLink() {
    const settings = {
      url: $('url').value.trim(),
      user: $('user').value,
      password: $('password').value,
      device: $('device').value.trim(),
      rememberPassword: $('remember-password').checked,
    };
    const urlProblem = checkUrl(settings.url, location.protocol === 'https:');
    const deviceProblem = /^[^+#/]{1,128}$/.test(settings.device) ? null : 'the car\'s ID must not be empty nor hold "+", "#" or "/"';
    if (urlProblem || deviceProblem) {
      showLinkState('error', urlProblem ?? deviceProblem);
      return;
    }
    remember(settings);
    link?.close();
    if (link?.device !== settings.device) {
      map.clear();
      lastStatusAt = null;
    }
    $('driven-car').textContent = settings.device;
    $('fleet-note').textContent = '';
    const generation = ++linkGeneration;
    const current = (callback) => (...args) => {
      if (generation === linkGeneration) callback(...args);
    };
    try {
      link = openLink(connect, { ...settings, sender: { console: senderId } }, {
        onState: current(showLinkState),
        onMessage: current(onMessage),
        onFleetRefused: current(() => {
          $('fleet-note').textContent = 'The broker does not let this user see other cars ("+" refused): only this car is shown.';
        }),
      });
    } catch (err) {
      link = null;
      showLinkState('error', `cannot connect: ${err.message}`);
    }
    renderDrive();
  }

  $('connect-form').addEventListener('submit', (event) => {
    event.preventDefault();
    startLink();
  });
  $('disconnect').addEventListener('click', () => link?.close());

  // --- start ---------------------------------------------------------------

  const viewer = viewerUrl(profile);
  if (viewer) {
    $('viewer').src = viewer;
    $('viewer-panel').hidden = false;
  }

  const saved = loadRemembered();
  const { found, fragment } = readFragment(location.hash);
  const defaultUrl = location.host ? `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}` : '';
  $('url').value = found.url ?? saved.url ?? defaultUrl;
  $('user').value = found.user ?? saved.user ?? '';
  $('device').value = found.device ?? saved.device ?? 'dunecrawl0005';
  $('remember-password').checked = Boolean(saved.rememberPassword);
  $('password').value = found.password ?? (saved.rememberPassword ? saved.password ?? '' : '');
  setBlocked('hidden', document.visibilityState !== 'visible');
  setBlocked('unfocused', !document.hasFocus());
  setBlocked('offline', true);
  if (Object.keys(found).length > 0) {
    history.replaceState(null, '', `${location.pathname}${location.search}${fragment}`);
    startLink();
  }
  refreshLiveFields();
}

loadProfile().then(({ profile, errors }) => run(profile, errors));
