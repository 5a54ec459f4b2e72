#include "crash_stop.h"

#include "output.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace {

constexpr std::array<int, 5> fatal_signals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// One burst per stop state: the PWM types 0 to 255, then the pin layout.
constexpr std::size_t pin_state = 256;
constexpr std::size_t state_count = pin_state + 1;
constexpr int no_state = -1;

// A handler may only touch atomics that need no lock.
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// The crash-time stop's whole state, in the one static object the daemon
// keeps outside main: a signal handler is called with no argument of ours
// (see crash_stop.h).
struct CrashStop {
  // Written by crash_stop_install before the handlers are installed, read
  // only by them after.
  std::array<StopBytes, state_count> prepared_bursts{};
  std::array<struct sigaction, fatal_signals.size()> previous_actions{};
  std::atomic<int> port_fd{-1};
  std::atomic<int> stop_state{no_state};
  // Two threads that fault at once send one burst.
  std::atomic<bool> burst_sent{false};
};
CrashStop crash_stop;

int state_of(FrameLayout layout, std::uint8_t type) {
  switch (layout) {
    case FrameLayout::pwm:
      return type;
    case FrameLayout::pin:
      return static_cast<int>(pin_state);
    case FrameLayout::none:
      break;
  }
  return no_state;
}

void send_burst() {
  const int fd = crash_stop.port_fd.load();
  const int state = crash_stop.stop_state.load();
  if (fd < 0 || state == no_state || crash_stop.burst_sent.exchange(true)) return;
  const StopBytes& burst = crash_stop.prepared_bursts[static_cast<std::size_t>(state)];
  // One try: a stalled or lost port cannot be helped from here, and the
  // successor sends its own burst at start.
  [[maybe_unused]] const ssize_t written = write(fd, burst.data(), burst.size());
}

void on_fatal_signal(int signal, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  send_burst();
  for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
    if (fatal_signals[i] == signal) sigaction(signal, &crash_stop.previous_actions[i], nullptr);
  }
  // A fault comes back by itself when the faulting instruction runs again
  // on return, now with the earlier action; a signal that was sent (kill,
  // abort) is sent again. It waits, blocked, until the handler returns.
  if (info->si_code <= 0) raise(signal);
  errno = saved_errno;
}

}  // namespace

void crash_stop_install(StopBytesOf stop_bytes) {
  for (std::size_t type = 0; type < pin_state; ++type)
    crash_stop.prepared_bursts[type] = stop_bytes(FrameLayout::pwm, static_cast<std::uint8_t>(type));
  crash_stop.prepared_bursts[pin_state] = stop_bytes(FrameLayout::pin, 0);
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO;
  sigfillset(&action.sa_mask);
  for (std::size_t i = 0; i < fatal_signals.size(); ++i) {
    if (sigaction(fatal_signals[i], &action, &crash_stop.previous_actions[i]) != 0)
      report_error("install the crash stop for signal " + std::to_string(fatal_signals[i]), errno);
  }
}

void crash_stop_port(int fd) { crash_stop.port_fd.store(fd); }

void crash_stop_layout(FrameLayout layout, std::uint8_t type) { crash_stop.stop_state.store(state_of(layout, type)); }
