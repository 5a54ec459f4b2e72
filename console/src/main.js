// The console page: wires the link, the inputs, the deadman and the panels.
// Everything from the broker reaches the page through textContent only.

import { connect } from '../node_modules/mqtt/dist/mqtt.esm.js';
import { bannerState } from './banner.js';
import { checkUrl, openLink } from './connection.js';
import { createDeadman } from './deadman.js';
import { createFleet } from './fleet.js';
import { createFleetView } from './fleet-view.js';
import { createGamepad } from './inputs/gamepad.js';
import { createGamepadSetup } from './inputs/gamepad-setup.js';
import { createKeyboard } from './inputs/keyboard.js';
import { createTouchPad } from './inputs/touch.js';
import { createMap } from './map.js';
import { classifyLinkDocument, classifyMessage, pinCommand, pwmCommand, refreshCameraCommand, stopCommand } from './messages.js';
import { commandValues, DEFAULT_PROFILE, parseProfile, viewerUrl } from './profile.js';
import { createRoundTrip } from './roundtrip.js';
import { clampLimit, LIMIT_STEP, limitValues, loadLimit, saveLimit } from './speed-limit.js';
import { createCarPresence } from './status.js';
import { loadRemembered, readFragment, remember } from './store.js';

const $ = (id) => document.getElementById(id);
const now = () => performance.now();

// Commands of ours not back from the broker after this long, or this much
// the browser cannot get onto the WebSocket, mean a link that does not drain.
const STALLED_AFTER_MS = 1000;
const STALLED_BUFFER_BYTES = 4096;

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
  const presence = createCarPresence();
  const map = createMap($('map'), profile.map, {
    note: (text) => { $('map-note').textContent = text; $('map-note').hidden = text === ''; },
    followButton: $('map-follow'),
  });
  const pinState = new Map(profile.pins.map((pin) => [pin.pin, 0]));
  let link = null;
  let linkState = { state: 'idle', everConnected: false, stalled: false };
  let badCount = 0;
  let resendTimer = null;
  // What the car was last told, for the banner and the lit controls.
  const sent = { throttle: 0, steering: 0 };
  let lastMotionAt = null;
  let stopSent = false;
  // The car's last status: its stop flag counts once it is newer than our
  // last motion command.
  let carStopFlag = false;
  let limit = 100;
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
      sent[axis] = val;
      lastMotionAt = now();
      stopSent = false;
      carStopFlag = false;
    }
    if (sends.length > 0) renderBanner();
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
    sendAxes(deadman.drive(limitValues(commandValues(profile, axes), limit), now()));
    rescheduleResend();
  }

  function setLimit(percent) {
    limit = clampLimit(percent);
    $('speed-limit').value = String(limit);
    $('speed-limit-val').textContent = `${limit} %`;
    if (link) saveLimit(link.device, limit);
    // A control held now goes to the new limit at once.
    controlsChanged();
    renderBanner();
  }

  function stopCar() {
    deadman.stop();
    clearTimeout(resendTimer);
    publish(stopCommand);
    sent.throttle = 0;
    sent.steering = 0;
    lastMotionAt = now();
    stopSent = true;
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
    stalled: 'Link stalled.',
    stale: 'No fresh status from the car.',
    starting: 'The car is starting.',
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
    const note = stopSent ? 'Stopped. Let go and press a control again to drive.' : '';
    $('drive-state').textContent = blockers.length > 0 ? blockers.map((b) => BLOCK_TEXT[b]).join(' ') : note;
    renderBanner();
  }

  function renderBanner() {
    const reading = presence.read(now());
    const banner = bannerState({
      link: linkState,
      presence: reading,
      drive: { ...sent, lastMotionAt, stopSent, carStopFlag, limit },
      now: now(),
    });
    $('banner').dataset.state = banner.state;
    $('banner-word').textContent = banner.word;
    $('banner-detail').textContent = banner.detail;
    const age = $('status-age');
    age.textContent = reading.age === null ? 'none yet' : `${(reading.age / 1000).toFixed(1)} s ago`;
    age.dataset.fresh = reading.age === null ? 'none' : reading.state === 'fresh' || reading.state === 'starting' ? 'fresh' : reading.state;
    // The controls lit are those the car is being told, whatever the input.
    for (const button of $('pad').children) {
      const val = sent[button.dataset.axis];
      button.classList.toggle('held', Math.sign(val) === Number(button.dataset.sign));
    }
  }

  function renderPins() {
    for (const button of $('pins').children) {
      button.setAttribute('aria-pressed', pinState.get(Number(button.dataset.pin)) ? 'true' : 'false');
    }
  }

  // --- inputs --------------------------------------------------------------

  const keyboard = createKeyboard(window, profile.pins, {
    onChange: controlsChanged,
    onStop: stopCar,
    onLimit: (direction) => setLimit(limit + direction * LIMIT_STEP),
    onPin: togglePin,
  });
  const touch = createTouchPad($('pad'), { onChange: controlsChanged });
  const gamepadSetup = createGamepadSetup($('gamepad-panel'), profile);
  const gamepad = createGamepad(profile.pins, gamepadSetup.mapping, {
    onChange: controlsChanged,
    onStop: stopCar,
    onPin: togglePin,
    onPoll: (pad) => {
      gamepadSetup.show(pad);
      $('gamepad-state').textContent = pad ? `Gamepad: ${pad.id}` : 'No gamepad.';
    },
  });
  $('speed-limit').addEventListener('input', () => setLimit(Number($('speed-limit').value)));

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

  function countBad(topic, reason) {
    badCount += 1;
    $('bad-input').textContent = `${badCount} bad document${badCount === 1 ? '' : 's'}; last on "${topic}": ${reason}`;
  }

  function onMessage(topic, payload, retained) {
    if (topic.endsWith('/link')) return onLinkDocument(topic, payload, retained);
    const message = classifyMessage(payload, hemispheres);
    if (message.kind === 'bad') return countBad(topic, message.reason);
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

  function onLinkDocument(topic, payload, retained) {
    const message = classifyLinkDocument(payload);
    if (message.kind === 'bad') return countBad(topic, message.reason);
    const car = topic.slice(0, -'/link'.length);
    fleet.link(car, message.online);
    if (car === link?.device) presence.link(message, retained, now());
    refreshLiveFields();
  }

  function showStatus(status) {
    presence.status(now());
    carStopFlag = status.disconnected && lastMotionAt !== null;
    $('status-id').textContent = status.id;
    $('status-ip').textContent = status.ip || 'none';
    $('status-flag').textContent = status.disconnected ? 'a stop (code 0)' : 'not a stop';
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

  // The link's drain, the car's presence, ages, round trip, the
  // other-operator warning and the fleet list change with time alone.
  function refreshLiveFields() {
    const stalled = linkState.state === 'connected'
      && (roundTrip.oldestPending(now()) > STALLED_AFTER_MS || link.bufferedAmount() > STALLED_BUFFER_BYTES);
    linkState = { ...linkState, stalled };
    setBlocked('stalled', stalled);
    const { state } = presence.read(now());
    setBlocked('starting', state === 'starting');
    setBlocked('stale', state !== 'fresh' && state !== 'starting');
    const rt = roundTrip.summary();
    $('round-trip').textContent = rt ? `p50 ${rt.p50.toFixed(0)} ms · worst ${rt.worst.toFixed(0)} ms (last ${rt.count})` : '–';
    $('other-operator').hidden = !fleet.otherOperatorActive(now());
    renderFleet();
  }
  setInterval(refreshLiveFields, 100);

  // --- connection ----------------------------------------------------------

  function showLinkState(state, text) {
    $('link-state').dataset.state = state;
    $('link-state').textContent = text;
    // What went out on a connection that is gone will not come back.
    if (state !== 'connected') roundTrip.forgetPending();
    linkState = { state, everConnected: linkState.everConnected || state === 'connected', stalled: false };
    // The form folds away while connected and opens when it needs the operator.
    $('connection').open = !['connected', 'connecting', 'retrying'].includes(state);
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
      presence.forget();
    }
    linkState = { state: 'idle', everConnected: false, stalled: false };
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
    setLimit(loadLimit(settings.device));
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
  setLimit(loadLimit($('device').value));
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
