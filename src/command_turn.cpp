#include "command_turn.h"

#include "clock.h"
#include "control_port.h"
#include "device_state.h"
#include "thread_annotations.h"

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <poll.h>

namespace {

// A socket that never runs dry (a flood faster than we read) still lets the
// frames out this often: two watchdog ticks, far below its 2.1 s, and far
// above what reading a backlog of thousands of commands takes.
constexpr std::chrono::milliseconds most_held{200};

}  // namespace

bool broker_socket_has_more(mosquitto* client) {
  const int socket = mosquitto_socket(client);
  if (socket < 0) return false;
  if (auto* tls = static_cast<SSL*>(mosquitto_ssl_get(client)); tls != nullptr && SSL_has_pending(tls) == 1)
    return true;
  pollfd readable{socket, POLLIN, 0};
  return poll(&readable, 1, 0) == 1 && (readable.revents & POLLIN) != 0;
}

void CommandTurn::flush_held_frames() {
  held_since_.reset();
  FrameReports port_changes;
  SkipReport skipped;
  {
    if (!gcommand_mutex.lock_unless(command_lock_closed)) return;  // the daemon is stopping
    const MutexLock lock(gcommand_mutex, std::adopt_lock);
    skipped = port_.flush(port_changes);
  }
  skipped.print();
  port_changes.print();
}

void CommandTurn::end(mosquitto* client, int loop_result) {
  const auto now = steady_now();
  if (loop_result == MOSQ_ERR_SUCCESS && broker_socket_has_more(client)) {
    if (!held_since_) held_since_ = now;
    if (now - *held_since_ < most_held) return;
  }
  flush_held_frames();
}
