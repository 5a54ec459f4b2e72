// The wait before each new attempt of the broker link: "full jitter", a
// random delay from zero up to a bound that doubles from the base with every
// failed attempt, up to the cap, and starts again from the base once a
// connection succeeds. A fleet that lost the same node so spreads its
// return instead of coming back in the same second.
//
// The random numbers come through a draw that the owner hands in, so that
// a test can steer them; the daemon's draw is seeded from the system.
//
// Threads: one owner (the broker link's network loop, in the main thread).
// Shares no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

// A whole number from 0 to `most`, evenly spread.
using JitterDraw = std::function<std::int64_t(std::int64_t most)>;

// The system-seeded draw of the daemon.
JitterDraw system_jitter();

struct BackoffSettings {
  std::chrono::milliseconds base{500};
  std::chrono::milliseconds cap{10000};
};

class ReconnectBackoff {
 public:
  ReconnectBackoff(BackoffSettings settings, JitterDraw draw);

  // The wait before the next attempt; an attempt that then fails makes the
  // bound of the one after it twice as large.
  std::chrono::milliseconds next_wait();
  // A connection succeeded: the next wait is drawn from the base again.
  void connected() { doublings_ = 0; }
  // The broker ended the connection with a DISCONNECT, as a node does that
  // is taken down in a rolling restart: the next node is most likely up,
  // so the first attempt draws from half the base.
  void disconnected_by_broker() { after_disconnect_ = true; }
  // An attempt whose TCP handshake nobody answered has spent its own time
  // waiting, and a link that is down answers no one: the next wait is drawn
  // from the base again, so that a link that returns is used at once.
  void handshake_unanswered() { doublings_ = 0; }

 private:
  // The most the next wait may be.
  std::chrono::milliseconds bound() const;

  BackoffSettings settings_;
  JitterDraw draw_;
  int doublings_ = 0;
  bool after_disconnect_ = false;
};
