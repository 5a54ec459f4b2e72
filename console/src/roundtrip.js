// Round trip to the broker: each command this page sends comes back to it on
// the device topic (it is subscribed there too). The time from publish to
// echo is the broker's share of the operator's latency.

export const WINDOW = 100;
// An echo later than this is not coming (the broker dropped it, or the link
// went down); forgetting it keeps the table bounded.
const FORGET_AFTER_MS = 10000;

export function createRoundTrip() {
  const pending = new Map(); // seq -> sent at
  const samples = [];
  let nextSeq = 1;

  return {
    // A sequence number for the next command; call once per publish.
    sent(now) {
      const seq = nextSeq++;
      pending.set(seq, now);
      for (const [old, at] of pending) {
        if (now - at <= FORGET_AFTER_MS) break;
        pending.delete(old);
      }
      return seq;
    },

    // Our own command came back; returns its round trip in ms, or null for
    // one we no longer wait for.
    echoed(seq, now) {
      const at = pending.get(seq);
      if (at === undefined) return null;
      // The broker hands our commands back in order: those sent before this
      // one that have not come back were dropped and never will.
      for (const old of pending.keys()) {
        if (old > seq) break;
        pending.delete(old);
      }
      samples.push(now - at);
      if (samples.length > WINDOW) samples.shift();
      return now - at;
    },

    // How long the oldest command still on its way has been; 0 for none.
    // Commands that do not come back are stuck on the way to the broker.
    oldestPending(now) {
      for (const at of pending.values()) return now - at;
      return 0;
    },

    // A new connection: what was sent on the old one will not come back.
    forgetPending() {
      pending.clear();
    },

    // p50 and worst over the last WINDOW echoes; null before the first.
    summary() {
      if (samples.length === 0) return null;
      const sorted = [...samples].sort((a, b) => a - b);
      return { p50: sorted[Math.floor((sorted.length - 1) / 2)], worst: sorted[sorted.length - 1], count: sorted.length };
    },
  };
}
