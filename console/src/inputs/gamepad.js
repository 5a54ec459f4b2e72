// Gamepad (the browser's Gamepad API): polled, since the API has no events
// for sticks. Axes and buttons come from the profile's "gamepad" section.

import { stickPosition } from '../profile.js';

const POLL_MS = 20;

export function createGamepad(profile, { onChange, onStop, onPin, onSeen }) {
  const map = profile.gamepad;
  let axes = { throttle: 0, steering: 0 };
  let buttonsBefore = [];
  let seenId = null;

  function firstPad() {
    const pads = navigator.getGamepads ? navigator.getGamepads() : [];
    for (const pad of pads) if (pad && pad.connected) return pad;
    return null;
  }

  function poll() {
    const pad = firstPad();
    if ((pad?.id ?? null) !== seenId) {
      seenId = pad?.id ?? null;
      onSeen(seenId);
    }
    const next = pad
      ? {
          throttle: stickPosition(pad.axes[map.throttleAxis], map.deadzone, map.throttleInverted),
          steering: stickPosition(pad.axes[map.steeringAxis], map.deadzone, map.steeringInverted),
        }
      : { throttle: 0, steering: 0 };
    const buttons = pad ? pad.buttons.map((b) => b.pressed) : [];
    // A button counts on its way down only, like a key press.
    const pressedNow = (index) => buttons[index] && !buttonsBefore[index];
    if (pressedNow(map.stopButton)) onStop();
    for (const pin of profile.pins) if (pin.gamepadButton !== undefined && pressedNow(pin.gamepadButton)) onPin(pin);
    buttonsBefore = buttons;
    if (next.throttle !== axes.throttle || next.steering !== axes.steering) {
      axes = next;
      onChange();
    }
  }

  setInterval(poll, POLL_MS);
  return { axes: () => axes };
}
