// When the held motion frames go to the control port: once the broker
// socket has nothing more to read, TLS records that the library has
// decrypted but not yet parsed counted. A backlog that a link delivers at
// once after a dropout thus leaves only each channel's newest command
// (control_port.h), while a single command's frame goes out as its handler
// ends, as before.
//
// Ownership: the command intake owns the one CommandTurn, which owns the
// time since when frames have been held.
//
// Threads: main thread only: the command intake and the network loop after
// each turn. Takes gcommand_mutex for the flush and prints its reports
// after releasing it.
#pragma once

#include <chrono>
#include <optional>

class ControlPort;
struct mosquitto;

// True when the library would find more to read at once: bytes on the
// broker socket, or a TLS record it has taken off the socket and not
// parsed. A socket that cannot be polled counts as dry, so frames go out.
bool broker_socket_has_more(mosquitto* client);

class CommandTurn {
 public:
  explicit CommandTurn(ControlPort& port) : port_(port) {}

  // Writes the held frames now: the intake calls it when nothing more
  // waits behind its command.
  void flush_held_frames();

  // After one call of the library's loop, which returned `loop_result`:
  // writes what is held unless the socket has more (for at most 200 ms).
  void end(mosquitto* client, int loop_result);

 private:
  ControlPort& port_;
  std::optional<std::chrono::steady_clock::time_point> held_since_;
};
