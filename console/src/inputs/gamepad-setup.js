// The gamepad set-up panel: the pad's axes and buttons live, and the choice
// of which does what, saved in the browser for each kind of pad (its id).
// Without a saved set-up, the profile's mapping holds.

import { loadItem, saveItem } from '../store.js';

const KEY = 'dunecrawl-console.gamepads';

function el(tag, props = {}, children = []) {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
}

// The profile's "gamepad" section and pins as a mapping (gamepad.js).
export function profileMapping(profile) {
  const pinButtons = {};
  for (const pin of profile.pins) if (pin.gamepadButton !== undefined) pinButtons[pin.pin] = pin.gamepadButton;
  const { throttleAxis, throttleInverted, steeringAxis, steeringInverted, deadzone, stopButton } = profile.gamepad;
  return { throttleAxis, throttleInverted, steeringAxis, steeringInverted, deadzone, stopButton, pinButtons };
}

export function createGamepadSetup(panel, profile) {
  const defaults = profileMapping(profile);
  let padId = null;
  let current = defaults;
  let meters = { axes: [], buttons: [] };

  const mappingFor = (id) => ({ ...defaults, ...loadItem(KEY)[id] });

  function save() {
    saveItem(KEY, { ...loadItem(KEY), [padId]: current });
  }

  function choice(label, options, value, onPick) {
    const select = el('select', { onchange: () => onPick(select.value === '' ? null : Number(select.value)) },
      options.map(([v, text]) => el('option', { value: v === null ? '' : String(v), text })));
    select.value = value === null || value === undefined ? '' : String(value);
    return el('label', {}, [label, select]);
  }

  function check(label, value, onPick) {
    const box = el('input', { type: 'checkbox', checked: value, onchange: () => onPick(box.checked) });
    return el('label', { className: 'check' }, [box, label]);
  }

  function set(field, value) {
    current = { ...current, [field]: value };
    save();
  }

  // Rebuilt when another pad appears or a choice is reset.
  function build(pad) {
    const axisOptions = pad.axes.map((_, i) => [i, `axis ${i}`]);
    const buttonOptions = [[null, 'none'], ...pad.buttons.map((_, i) => [i, `button ${i}`])];
    meters = {
      axes: pad.axes.map(() => el('meter', { min: -1, max: 1, value: 0 })),
      buttons: pad.buttons.map((_, i) => el('span', { className: 'pad-button', textContent: String(i) })),
    };
    const deadzone = el('input', {
      type: 'number', min: 0, max: 0.95, step: 0.05, value: String(current.deadzone),
      onchange: () => {
        const v = Number(deadzone.value);
        if (v >= 0 && v < 1) set('deadzone', v);
      },
    });
    panel.replaceChildren(
      el('h2', { textContent: `Gamepad: ${pad.id}` }),
      el('div', { className: 'pad-live' }, [
        el('div', { className: 'pad-axes' }, meters.axes.map((m, i) => el('label', { className: 'meter' }, [`axis ${i}`, m]))),
        el('div', { className: 'pad-buttons' }, meters.buttons),
      ]),
      el('div', { className: 'pad-choices' }, [
        choice('Throttle axis', axisOptions, current.throttleAxis, (v) => set('throttleAxis', v)),
        check('invert', current.throttleInverted, (v) => set('throttleInverted', v)),
        choice('Steering axis', axisOptions, current.steeringAxis, (v) => set('steeringAxis', v)),
        check('invert', current.steeringInverted, (v) => set('steeringInverted', v)),
        el('label', {}, ['Dead zone', deadzone]),
        choice('Stop button', buttonOptions, current.stopButton, (v) => set('stopButton', v)),
        ...profile.pins.map((pin) => choice(`${pin.name} button`, buttonOptions, current.pinButtons[pin.pin],
          (v) => set('pinButtons', { ...current.pinButtons, [pin.pin]: v }))),
        el('button', {
          type: 'button', textContent: 'Profile default',
          onclick: () => { current = defaults; save(); build(pad); },
        }),
      ]),
    );
  }

  return {
    // For gamepad.js: the set-up of this kind of pad.
    mapping: (pad) => (pad.id === padId ? current : mappingFor(pad.id)),

    // Every poll: shows the pad's readings, or hides the panel without one.
    show(pad) {
      if ((pad?.id ?? null) !== padId) {
        padId = pad?.id ?? null;
        panel.hidden = pad === null;
        if (pad) {
          current = mappingFor(pad.id);
          build(pad);
        }
      }
      if (!pad) return;
      pad.axes.forEach((value, i) => { if (meters.axes[i]) meters.axes[i].value = value; });
      pad.buttons.forEach((button, i) => meters.buttons[i]?.classList.toggle('lit', button.pressed));
    },
  };
}
