#include "command_turn.h"

#include "clock.h"
#include "control_port.h"
#include "device_state.h"
#include "thread_annotations.h"

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <chrono>
#include <optional>

namespace {

// A socket that never runs dry (a flood faster than we read) still lets the
// frames out this often: two watchdog ticks, far below its 2.1 s, and far
// above what reading a backlog of thousands of commands takes.
constexpr std::chrono::milliseconds most_held{200};

// Since when frames have been held for more to read; main thread only.
std::optional<std::chrono::steady_clock::time_point> held_since;

// True when the library would find more to read at once: bytes on the
// socket, or a TLS record it has taken off the socket and not parsed. A
// socket that cannot be polled counts as dry, so the frames go out.
bool more_to_read(mosquitto* client) {
  const int socket = mosquitto_socket(client);
  if (socket < 0) return false;
  if (auto* tls = static_cast<SSL*>(mosquitto_ssl_get(client)); tls != nullptr && SSL_has_pending(tls) == 1)
    return true;
  pollfd readable{socket, POLLIN, 0};
  return poll(&readable, 1, 0) == 1 && (readable.revents & POLLIN) != 0;
}

void flush_held_frames() {
  FrameReports written;
  SkipReport skipped;
  {
    const MutexLock lock(gcommand_mutex);
    skipped = control_port_flush(written);
  }
  skipped.print();
  written.print();
}

}  // namespace

void command_turn_end(mosquitto* client, int loop_result) {
  const auto now = steady_now();
  if (loop_result == MOSQ_ERR_SUCCESS && more_to_read(client)) {
    if (!held_since) held_since = now;
    if (now - *held_since < most_held) return;
  }
  held_since.reset();
  flush_held_frames();
}
