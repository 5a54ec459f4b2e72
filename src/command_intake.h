// Command intake: one MQTT payload from the grace-window check through the
// envelope checks to its handler.
//
// Ownership: main builds the one CommandIntake with what it drives: the
// control port and the stop-state file (for the handlers), and what a
// refresh request (code 2) calls; the broker link holds it and hands it
// each message. It owns the command turn (command_turn.h).
//
// Threads: main thread only, inside the network loop (on_message and the
// end of each loop turn). Reads gStart; writes gmessage_type; the handlers
// it calls write the command state under gcommand_mutex
// (command_handlers.h), and so does the flush of the held frames
// (command_turn.h). The time comes in as an argument: the intake reads no
// clock.
#pragma once

#include "command_handlers.h"
#include "command_turn.h"

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

// True while commands are dropped: the first 4 seconds after start, both
// ends included, in whole seconds.
bool in_grace_window(std::int64_t now_seconds, std::int64_t start_seconds);

// At most `most` bytes from the start of `text`, cut before a UTF-8
// character that would not fit whole.
std::string_view quoted_prefix(std::string_view text, std::size_t most);

// The envelope of an accepted command document, each member looked up
// once.
struct Command {
  std::int32_t code;
  const cJSON* body;
  const cJSON* pwm_ctrl;
  const cJSON* pin_setctrl;
};
std::optional<Command> command_envelope(const cJSON* document);

// A retained message is the broker's copy of an old publish, handed to every
// new subscription: never a command. One line naming the topic; the daemon
// subscribes once per connection, so the broker sends it once per connection.
void drop_retained(std::string_view topic);

class CommandIntake {
 public:
  CommandIntake(ControlPort& port, StopStateFile& stop_state, std::function<void()> refresh_requested);

  // Intake of one payload that arrived at `now_seconds` on the monotonic
  // clock. Unless `more_waiting` (more messages already wait behind it), a
  // command's frames go out before its trace; otherwise they are held for
  // a newer command of their channel (command_turn.h).
  void take(std::string_view payload, std::int64_t now_seconds, bool more_waiting);

  // The end of one call of the network loop, which returned `loop_result`
  // (CommandTurn::end).
  void end_turn(mosquitto* client, int loop_result) { turn_.end(client, loop_result); }

 private:
  void dispatch(const Command& command);

  CommandTargets targets_;
  std::function<void()> refresh_requested_;
  CommandTurn turn_;
};
