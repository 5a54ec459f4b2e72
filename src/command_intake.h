// Command intake: one MQTT payload from the grace-window check through the
// envelope checks to its handler.
//
// Threads: main thread only, inside the network loop (called by on_message).
// Reads gStart; writes gmessage_type; the handlers it calls write the
// command state under gcommand_mutex (command_handlers.h). The time comes
// in as an argument: the intake reads no clock.
#pragma once

#include "camera.h"

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// True while commands are dropped: the first 4 seconds after start, both
// ends included, in whole seconds.
bool in_grace_window(std::int64_t now_seconds, std::int64_t start_seconds);

// At most `most` bytes from the start of `text`, cut before a UTF-8
// character that would not fit whole.
std::string_view quoted_prefix(std::string_view text, std::size_t most);

// The envelope of an accepted command document.
struct Command {
  std::int32_t code;
  const cJSON* pwm_ctrl;
  const cJSON* pin_setctrl;
};
std::optional<Command> command_envelope(const cJSON* document);

// A retained message is the broker's copy of an old publish, handed to every
// new subscription: never a command. One line naming the topic; the daemon
// subscribes once per connection, so the broker sends it once per connection.
void drop_retained(std::string_view topic);

// Intake of one payload that arrived at `now_seconds` on the monotonic
// clock; `camera` holds the refresh script that code 2 runs.
void take_command(std::string_view payload, std::int64_t now_seconds, const CameraSettings& camera);
