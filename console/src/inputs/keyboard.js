// Keyboard: arrows and WASD drive, Escape stops, Q and Z step the speed
// limit up and down (as keyboard teleop tools do), profile keys work the pins.
// Keys are matched by event.code, the key's place on the keyboard, so WASD
// sits under the same fingers on every layout.

const DRIVE_KEYS = {
  ArrowUp: ['throttle', 1], KeyW: ['throttle', 1],
  ArrowDown: ['throttle', -1], KeyS: ['throttle', -1],
  ArrowLeft: ['steering', -1], KeyA: ['steering', -1],
  ArrowRight: ['steering', 1], KeyD: ['steering', 1],
};

const isTyping = (target) => target instanceof HTMLElement
  && (target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName));

const LIMIT_KEYS = { KeyQ: 1, KeyZ: -1 };

// onChange(): the axes changed; onStop(): Escape; onLimit(direction): Q (1)
// or Z (-1); onPin(pin): a pin key.
export function createKeyboard(target, pins, { onChange, onStop, onLimit, onPin }) {
  const held = new Set();

  target.addEventListener('keydown', (event) => {
    // Stop works from anywhere on the page, even a text field.
    if (event.code === 'Escape') {
      event.preventDefault();
      onStop();
      return;
    }
    if (isTyping(event.target) || event.ctrlKey || event.altKey || event.metaKey) return;
    if (DRIVE_KEYS[event.code]) {
      event.preventDefault();
      // An auto-repeat of a key we did not see go down is one held while the
      // page was away: it does not count as a new press.
      if (event.repeat || held.has(event.code)) return;
      held.add(event.code);
      onChange();
      return;
    }
    if (LIMIT_KEYS[event.code]) {
      event.preventDefault();
      onLimit(LIMIT_KEYS[event.code]);
      return;
    }
    const pin = pins.find((p) => p.key === event.code);
    if (pin && !event.repeat) {
      event.preventDefault();
      onPin(pin);
    }
  });

  target.addEventListener('keyup', (event) => {
    if (held.delete(event.code)) onChange();
  });

  return {
    axes() {
      const axes = { throttle: 0, steering: 0 };
      for (const code of held) {
        const [axis, sign] = DRIVE_KEYS[code];
        axes[axis] += sign;
      }
      return axes;
    },
    // The page lost the keyboard: the key-ups will never come.
    releaseAll() {
      if (held.size === 0) return;
      held.clear();
      onChange();
    },
  };
}
