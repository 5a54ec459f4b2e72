// On-screen controls for a phone or tablet: buttons that drive while a
// finger (or the mouse) is on them. Each button carries data-axis and
// data-sign.

export function createTouchPad(container, { onChange }) {
  const pressed = new Map(); // pointerId -> button

  const release = (event) => {
    if (!pressed.has(event.pointerId)) return;
    pressed.delete(event.pointerId);
    onChange();
  };

  container.addEventListener('pointerdown', (event) => {
    const button = event.target.closest('[data-axis]');
    if (!button || button.disabled) return;
    event.preventDefault();
    // Keep the pointer's events even when the finger slides off the button,
    // so the lift is always seen.
    button.setPointerCapture(event.pointerId);
    pressed.set(event.pointerId, button);
    onChange();
  });
  for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) container.addEventListener(type, release);
  // A long press would otherwise open the context menu and steal the pointer.
  container.addEventListener('contextmenu', (event) => event.preventDefault());

  return {
    axes() {
      const axes = { throttle: 0, steering: 0 };
      for (const button of pressed.values()) axes[button.dataset.axis] += Number(button.dataset.sign);
      return axes;
    },
    releaseAll() {
      if (pressed.size === 0) return;
      pressed.clear();
      onChange();
    },
  };
}
