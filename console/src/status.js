// How fresh the car's news is. The car publishes a status document every
// 3 s; two missed in a row mean the car, its link or the broker is gone.

export const STALE_AFTER_MS = 7000;

// lastAt: when the last status document came (ms), or null for none yet.
export function freshness(lastAt, now) {
  if (lastAt === null) return { age: null, stale: true };
  const age = now - lastAt;
  return { age, stale: age > STALE_AFTER_MS };
}
