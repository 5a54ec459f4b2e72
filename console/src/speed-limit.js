// The speed limit: the most throttle the operator's controls may ask for, in
// percent of full, stepped by 10 % and remembered per car. It scales the
// throttle value of every input alike; steering is left as it is.

import { loadItem, saveItem } from './store.js';

export const LIMIT_STEP = 10;
export const MIN_LIMIT = 10;
export const MAX_LIMIT = 100;
const KEY = 'dunecrawl-console.speed-limits';

export const clampLimit = (percent) => Math.max(MIN_LIMIT, Math.min(MAX_LIMIT, Math.round(percent / LIMIT_STEP) * LIMIT_STEP));

export function loadLimit(device) {
  const saved = loadItem(KEY)[device];
  return Number.isFinite(saved) ? clampLimit(saved) : MAX_LIMIT;
}

export function saveLimit(device, percent) {
  saveItem(KEY, { ...loadItem(KEY), [device]: percent });
}

export const limitValues = (vals, percent) => ({ ...vals, throttle: Math.round((vals.throttle * percent) / 100) });
