#include "command_intake.h"

#include "device_state.h"
#include "json_tree.h"
#include "output.h"

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace {

constexpr std::int64_t grace_window_seconds = 4;
// Enough of the bad text to find it in the journal; a whole payload could
// be as large as the broker lets through.
constexpr std::size_t quoted_bytes = 40;

}  // namespace

std::string_view quoted_prefix(std::string_view text, std::size_t most) {
  if (text.size() <= most) return text;
  std::size_t cut = most;
  // Back over the continuation bytes (10xxxxxx) of a character that the cut
  // would split: at most three, the longest a character has.
  while (cut > 0 && most - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) --cut;
  return text.substr(0, cut);
}

bool in_grace_window(std::int64_t now_seconds, std::int64_t start_seconds) {
  return now_seconds <= start_seconds + grace_window_seconds;
}

std::optional<Command> command_envelope(const cJSON* document) {
  const cJSON* head = cJSON_GetObjectItem(document, "head");
  if (!cJSON_IsObject(head)) return std::nullopt;
  const cJSON* code = cJSON_GetObjectItem(head, "message_type");
  if (!cJSON_IsNumber(code)) return std::nullopt;
  const cJSON* body = cJSON_GetObjectItem(document, "body");
  if (!cJSON_IsObject(body)) return std::nullopt;
  const cJSON* pwm_ctrl = cJSON_GetObjectItem(body, "pwm_ctrl");
  const cJSON* pin_setctrl = cJSON_GetObjectItem(body, "pin_setctrl");
  if (pwm_ctrl == nullptr || pin_setctrl == nullptr) return std::nullopt;
  return Command{code->valueint, body, pwm_ctrl, pin_setctrl};
}

void drop_retained(std::string_view topic) { report({"Ignored a retained message on ", topic, ": not a command"}); }

CommandIntake::CommandIntake(ControlPort& port, StopStateFile& stop_state, std::function<void()> refresh_requested)
    : targets_{port, stop_state}, refresh_requested_(std::move(refresh_requested)), turn_(port) {}

void CommandIntake::dispatch(const Command& command) {
  switch (command.code) {
    case 0:
      message_0(targets_);
      break;
    case 2:
      refresh_requested_();
      break;
    case 3:
      message_3(targets_, command.pwm_ctrl);
      break;
    case 4:
      message_4(targets_, command.pin_setctrl);
      break;
    default:
      break;
  }
}

void CommandIntake::take(std::string_view payload, std::int64_t now_seconds, bool more_waiting) {
  if (in_grace_window(now_seconds, gStart)) {
    trace_text("正在处理过期消息");
    return;
  }
  if (payload.empty()) return;
  std::string text;
  try {
    text.assign(payload);
  } catch (const std::bad_alloc&) {
    return;
  }
  // The parser stops at the first zero byte, as it would on the C string,
  // and takes the first JSON value: text after it is ignored.
  const char* error_at = nullptr;
  const JsonTree document(cJSON_ParseWithOpts(text.c_str(), &error_at, false));
  if (!document) {
    report({"Error before: [", quoted_prefix(error_at != nullptr ? error_at : "", quoted_bytes), "]"});
    return;
  }
  const std::optional<Command> command = command_envelope(document.get());
  if (!command) return;
  gmessage_type.store(command->code);
  // A command's trace goes out in one write, after its frames.
  const OutputBatch batch;
  trace({"message_type: ", Decimal(command->code)});
  dispatch(*command);
  if (!more_waiting) turn_.flush_held_frames();
}
