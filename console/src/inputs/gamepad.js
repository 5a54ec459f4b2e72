// Gamepad (the browser's Gamepad API): polled, since the API has no events
// for sticks. Which axes and buttons do what comes from mapping(pad), read
// on every poll, so a change in the set-up panel takes effect at once.

import { stickPosition } from '../profile.js';

const POLL_MS = 20;

// mapping(pad): { throttleAxis, throttleInverted, steeringAxis,
// steeringInverted, deadzone, stopButton, pinButtons: { pin: button } };
// onPoll(pad): every poll, with the first connected pad or null.
export function createGamepad(pins, mapping, { onChange, onStop, onPin, onPoll }) {
  let axes = { throttle: 0, steering: 0 };
  let buttonsBefore = [];

  function firstPad() {
    const pads = navigator.getGamepads ? navigator.getGamepads() : [];
    for (const pad of pads) if (pad && pad.connected) return pad;
    return null;
  }

  function poll() {
    const pad = firstPad();
    onPoll(pad);
    const map = pad ? mapping(pad) : null;
    const next = pad
      ? {
          throttle: stickPosition(pad.axes[map.throttleAxis], map.deadzone, map.throttleInverted),
          steering: stickPosition(pad.axes[map.steeringAxis], map.deadzone, map.steeringInverted),
        }
      : { throttle: 0, steering: 0 };
    const buttons = pad ? pad.buttons.map((b) => b.pressed) : [];
    // A button counts on its way down only, like a key press.
    const pressedNow = (index) => index !== null && buttons[index] && !buttonsBefore[index];
    if (pad && pressedNow(map.stopButton)) onStop();
    if (pad) for (const pin of pins) if (pressedNow(map.pinButtons[pin.pin] ?? null)) onPin(pin);
    buttonsBefore = buttons;
    if (next.throttle !== axes.throttle || next.steering !== axes.steering) {
      axes = next;
      onChange();
    }
  }

  setInterval(poll, POLL_MS);
  return { axes: () => axes };
}
