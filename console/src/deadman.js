// The deadman: decides which motion commands go out, and when.
//
// The car's watchdog stops it about 2.1 s after the last motion command, so
// the console re-sends every axis that is off neutral every 100 ms while it is
// held. The car then keeps moving only while the operator holds a control and
// this page is alive to say so; if the page, the tab or the network dies the
// re-sends stop and the watchdog trips by itself.
//
// Pure: no timers, no clock. Every entry point takes `now` in milliseconds
// and returns the sends it decides on, [{ axis, val }]; the caller publishes
// them and arms a timer for nextDueAt().

export const RESEND_INTERVAL_MS = 100;

export function createDeadman(axisNames) {
  const axes = new Map(axisNames.map((name) => [name, { val: 0, sentAt: -Infinity }]));
  const blockers = new Set();
  // After a stop or a block, a control that was held counts only once every
  // control has been seen back at neutral: driving resumes on a new press,
  // never on a key or stick that stayed held while the page was away.
  let awaitingNeutral = false;
  let inputNeutral = true;

  function zeroAll(now) {
    const sends = [];
    for (const [axis, state] of axes) {
      if (state.val !== 0) {
        sends.push({ axis, val: 0 });
        state.val = 0;
        state.sentAt = now;
      }
    }
    return sends;
  }

  return {
    // The operator's controls now read `vals` ({ axis: integer }); axes left
    // out read neutral. A change goes out at once; an unchanged value waits for
    // its re-send.
    drive(vals, now) {
      inputNeutral = [...axes.keys()].every((axis) => !vals[axis]);
      if (inputNeutral) awaitingNeutral = false;
      if (blockers.size > 0 || awaitingNeutral) return [];
      const sends = [];
      for (const [axis, state] of axes) {
        const val = vals[axis] ?? 0;
        if (val !== state.val) {
          state.val = val;
          state.sentAt = now;
          sends.push({ axis, val });
        }
      }
      return sends;
    },

    // Re-sends every held axis once its interval is up. Held axes go out
    // together, so one timer serves them all.
    tick(now) {
      if (blockers.size > 0) return [];
      const due = [...axes.values()].some(
        (state) => state.val !== 0 && now - state.sentAt >= RESEND_INTERVAL_MS,
      );
      if (!due) return [];
      const sends = [];
      for (const [axis, state] of axes) {
        if (state.val !== 0) {
          state.sentAt = now;
          sends.push({ axis, val: state.val });
        }
      }
      return sends;
    },

    // When tick() next has something to send; null while nothing is held.
    nextDueAt() {
      if (blockers.size > 0) return null;
      let next = null;
      for (const state of axes.values()) {
        if (state.val !== 0) {
          const at = state.sentAt + RESEND_INTERVAL_MS;
          if (next === null || at < next) next = at;
        }
      }
      return next;
    },

    // The Stop button or Escape: the caller sends a code-0 command; every held
    // control is dropped and needs a new press.
    stop() {
      for (const state of axes.values()) state.val = 0;
      awaitingNeutral = !inputNeutral;
    },

    // Driving pauses while any reason holds (page hidden, window unfocused,
    // car stale, link down). The first block releases what was held: neutral
    // once for each held axis, then nothing until every block is lifted.
    block(reason, now) {
      const sends = blockers.size === 0 ? zeroAll(now) : [];
      blockers.add(reason);
      awaitingNeutral ||= !inputNeutral;
      return sends;
    },

    unblock(reason) {
      blockers.delete(reason);
    },

    isBlocked() {
      return blockers.size > 0;
    },

    blockers() {
      return [...blockers];
    },
  };
}
