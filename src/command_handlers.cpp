#include "command_handlers.h"

#include "control_port.h"
#include "device_state.h"
#include "output.h"
#include "stop_state.h"
#include "thread_annotations.h"

#include <array>
#include <cstddef>
#include <optional>
#include <span>

namespace {

// The members of a handler's object, or nullopt after naming the first one
// that is missing.
template <std::size_t N>
std::optional<std::array<int, N>> command_members(const cJSON* object, const char* what,
                                                  const std::array<const char*, N>& names) {
  std::array<int, N> values{};
  for (std::size_t i = 0; i < N; ++i) {
    const cJSON* member = cJSON_GetObjectItem(object, names[i]);
    if (member == nullptr) {
      report({what, " without \"", names[i], "\": command dropped"});
      return std::nullopt;
    }
    values[i] = member->valueint;
  }
  return values;
}

void trace_pwm_payload(const Payload& payload) {
  trace({"gtypeTemp:", Decimal(unsigned{payload[0]}), "\ngmodeTemp:", Decimal(unsigned{payload[1]}),
         "\ngvalTemp:", Decimal(unsigned{payload[2]})});
}

}  // namespace

// Keeps the value modulo 256: 256 becomes 0 and -1 becomes 255.
std::uint8_t low_byte(int value) { return static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) & 0xFFu); }

std::uint8_t pwm_value_byte(int val, std::uint8_t type) {
  if (type == 3) return low_byte(val);
  // val × 3 wraps as 32-bit two's complement; unsigned arithmetic gives the
  // same bits without signed overflow.
  const auto tripled = static_cast<std::int32_t>(static_cast<std::uint32_t>(val) * 3u);
  // Division truncates toward zero before the byte is cut: 100 gives 300 / 4 = 75, -1 gives 0, and
  // 400 gives 300, sent as 44.
  return low_byte(tripled / 4);
}

void drive_pwm(const CommandTargets& targets, const cJSON* pwm_ctrl) {
  if (!cJSON_IsObject(pwm_ctrl)) return;
  const auto members = command_members<3>(pwm_ctrl, "pwm_ctrl", {"mode", "type", "val"});
  if (!members) return;
  const auto [mode, type, val] = *members;
  const std::uint8_t type_byte = low_byte(type);
  const FrameValue value{FrameLayout::pwm, {type_byte, low_byte(mode), pwm_value_byte(val, type_byte)}};
  targets.stop_state.note({FrameLayout::pwm, type_byte});
  FrameReport port_change;
  {
    if (!gcommand_mutex.lock_unless(command_lock_closed)) return;  // the daemon is stopping
    const MutexLock lock(gcommand_mutex, std::adopt_lock);
    gtypeTemp = value.payload[0];
    gmodeTemp = value.payload[1];
    gvalTemp = value.payload[2];
    pwm_count_reset();
    port_change = targets.port.record_drive(value);
  }
  trace_pwm_payload(value.payload);
  port_change.print();
}

void set_pin(const CommandTargets& targets, const cJSON* pin_setctrl) {
  if (!cJSON_IsObject(pin_setctrl)) return;
  const auto members = command_members<2>(pin_setctrl, "pin_setctrl", {"pin", "val"});
  if (!members) return;
  const auto [pin, val] = *members;
  const FrameValue value{FrameLayout::pin, {0, low_byte(pin), low_byte(val)}};
  targets.stop_state.note({FrameLayout::pin, 0});
  FrameReport port_change;
  {
    if (!gcommand_mutex.lock_unless(command_lock_closed)) return;  // the daemon is stopping
    const MutexLock lock(gcommand_mutex, std::adopt_lock);
    gpinTemp = value.payload[1];
    gvalTemp = value.payload[2];
    pwm_count_reset();
    port_change = targets.port.record_drive(value);
  }
  trace({"gpinTemp:", Decimal(unsigned{value.payload[1]}), "\ngvalTemp:", Decimal(unsigned{value.payload[2]})});
  port_change.print();
}

void stop_four_channels(ControlPort& port) {
  constexpr std::uint8_t channels = 4;
  std::array<Payload, channels> payloads{};
  FrameReports port_changes;
  {
    if (!gcommand_mutex.lock_unless(command_lock_closed)) return;  // the daemon is stopping
    const MutexLock lock(gcommand_mutex, std::adopt_lock);
    const std::uint8_t type = gtypeTemp;
    for (std::uint8_t channel = 1; channel <= channels; ++channel) payloads[channel - 1] = Payload{type, channel, 0};
    pwm_count_reset();
    // Stops the four channels in the layout of the last motion command, at
    // once and whole: never replaced by a later command before it goes out.
    port.stop(payloads, port_changes);
  }
  for (const Payload& payload : payloads) trace_pwm_payload(payload);
  trace({"已断开连接"});
  port_changes.print();
}
