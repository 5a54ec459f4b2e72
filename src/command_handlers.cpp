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

// Sets the handlers' payload and returns a copy of it.
Payload set_payload(std::uint8_t byte0, std::uint8_t byte1, std::uint8_t byte2) REQUIRES(gcommand_mutex) {
  gvalt[0] = byte0;
  gvalt[1] = byte1;
  gvalt[2] = byte2;
  return Payload{byte0, byte1, byte2};
}

void trace_pwm_payload(const Payload& payload) {
  trace({"gtypeTemp:", Decimal(unsigned{payload[0]}), "\ngmodeTemp:", Decimal(unsigned{payload[1]}),
         "\ngvalTemp:", Decimal(unsigned{payload[2]})});
}

}  // namespace

std::uint8_t low_byte(int value) { return static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) & 0xFFu); }

std::uint8_t pwm_value_byte(int val, std::uint8_t type) {
  if (type == 3) return low_byte(val);
  // val × 3 wraps as 32-bit two's complement; unsigned arithmetic gives the
  // same bits without signed overflow.
  const auto tripled = static_cast<std::int32_t>(static_cast<std::uint32_t>(val) * 3u);
  return low_byte(tripled / 4);
}

void message_3(const cJSON* /*body*/, const cJSON* pwm_ctrl) {
  if (!cJSON_IsObject(pwm_ctrl)) return;
  const auto members = command_members<3>(pwm_ctrl, "pwm_ctrl", {"mode", "type", "val"});
  if (!members) return;
  const auto [mode, type, val] = *members;
  stop_state_note({FrameLayout::pwm, low_byte(type)});
  Payload payload{};
  FrameReport written;
  {
    const MutexLock lock(gcommand_mutex);
    gmodeTemp = low_byte(mode);
    gtypeTemp = low_byte(type);
    gvalTemp = pwm_value_byte(val, gtypeTemp);
    payload = set_payload(gtypeTemp, gmodeTemp, gvalTemp);
    gframe_layout = FrameLayout::pwm;
    pwm_count_reset();
    written = serial_Write(payload);
  }
  trace_pwm_payload(payload);
  written.print();
}

void message_4(const cJSON* /*body*/, const cJSON* pin_setctrl) {
  if (!cJSON_IsObject(pin_setctrl)) return;
  const auto members = command_members<2>(pin_setctrl, "pin_setctrl", {"pin", "val"});
  if (!members) return;
  const auto [pin, val] = *members;
  stop_state_note({FrameLayout::pin, 0});
  Payload payload{};
  FrameReport written;
  {
    const MutexLock lock(gcommand_mutex);
    gpinTemp = low_byte(pin);
    gvalTemp = low_byte(val);
    pwm_count_reset();
    payload = set_payload(0, gpinTemp, gvalTemp);
    gframe_layout = FrameLayout::pin;
    written = serial_Write(payload);
  }
  trace({"gpinTemp:", Decimal(unsigned{payload[1]}), "\ngvalTemp:", Decimal(unsigned{payload[2]})});
  written.print();
}

void message_0() {
  constexpr std::uint8_t channels = 4;
  std::array<Payload, channels> payloads{};
  FrameReports written;
  {
    const MutexLock lock(gcommand_mutex);
    for (std::uint8_t channel = 1; channel <= channels; ++channel) {
      pwm_count_reset();
      payloads[channel - 1] = set_payload(gtypeTemp, channel, 0);
    }
    // Stops the four channels in the layout of the last motion command, at
    // once and whole: never replaced by a later command before it goes out.
    control_port_stop(payloads, written);
  }
  for (const Payload& payload : payloads) trace_pwm_payload(payload);
  trace({"已断开连接"});
  written.print();
}
