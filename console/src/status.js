// Whether the car is there: from the age of its status documents (one every
// 3 s) and from its link documents on "<device>/link" (online on every
// connection of the car, with how long it still drops commands; offline as
// its will, when its connection dies).
//
// Pure: every entry point takes `now` in milliseconds.

// One document late by more than half its period: the controls go off.
export const STALE_AFTER_MS = 4500;
// Two missed and most of a third: the car, or its link, is gone. The car's
// own will comes only when the broker notices, which on a silent loss takes
// 1.5 times the car's keep-alive (90 s by default); this does not wait for it.
export const OFFLINE_AFTER_MS = 9000;

export function createCarPresence() {
  let lastStatusAt = null;
  // The last link document: { online, at }.
  let lastLink = null;
  let startingUntil = -Infinity;

  return {
    status(now) {
      lastStatusAt = now;
    },

    // retained: the broker's stored copy, which may be old: its starting_ms
    // says nothing about now.
    link({ online, startingMs }, retained, now) {
      lastLink = { online, at: now };
      if (online && !retained && startingMs > 0) startingUntil = now + startingMs;
      if (!online) startingUntil = -Infinity;
    },

    // Another car: nothing known about it yet.
    forget() {
      lastStatusAt = null;
      lastLink = null;
      startingUntil = -Infinity;
    },

    // { state, age, startingLeft }: state is 'starting' (the car drops
    // commands for startingLeft ms more), 'offline' (its will, or no status
    // for OFFLINE_AFTER_MS), 'waiting' (no status yet), 'stale' or 'fresh';
    // age is the status documents' age in ms, or null before the first.
    read(now) {
      const age = lastStatusAt === null ? null : now - lastStatusAt;
      if (now < startingUntil) return { state: 'starting', age, startingLeft: startingUntil - now };
      // A will after the last status, or a status older than the bound.
      const willSaysOffline = lastLink && !lastLink.online && (lastStatusAt === null || lastLink.at >= lastStatusAt);
      if (willSaysOffline || (age !== null && age > OFFLINE_AFTER_MS)) return { state: 'offline', age, startingLeft: 0 };
      if (age === null) return { state: 'waiting', age, startingLeft: 0 };
      return { state: age > STALE_AFTER_MS ? 'stale' : 'fresh', age, startingLeft: 0 };
    },
  };
}
