// Control frames as the rig prints them.

const hex = (n) => n.toString(16).toUpperCase().padStart(2, '0');

export const pwmFrame = (type, mode, value) => `AA ${hex(type)} ${hex(mode)} ${hex(value & 0xff)} FE`;
export const pinFrame = (pin, value) => `AA EE ${hex(pin)} ${hex(value)} FE`;
// What a code-0 command makes of the last motion command's layout: channels 1 to 4 at 0.
export const stopFrames = (layout) => [1, 2, 3, 4].map((channel) => `AA ${layout} ${hex(channel)} 00 FE`);
// The frame that only the watchdog's stop burst has.
export const watchdogFrame = (layout) => `AA ${layout} 05 0F FE`;

// The car scales a PWM value by 3/4 (type 3 excepted).
export const FULL_THROTTLE = pwmFrame(1, 1, 75);
export const NEUTRAL_THROTTLE = pwmFrame(1, 1, 0);
