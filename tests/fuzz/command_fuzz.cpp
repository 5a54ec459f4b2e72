// Command intake under libFuzzer: the raw payload of one MQTT message goes
// through CommandIntake::take, as on_message hands it over, and the bytes on the
// control port and the device state afterwards are checked against what the
// document asks for:
//
// - every byte written belongs to a whole frame AA t m v FE in the layout of
//   the last motion command (t is gtypeTemp, or EE in the pin layout), and
//   one input writes 0, 1 or 4 frames;
// - a document that is dropped (not JSON, an incomplete envelope) changes no
//   device state and writes nothing;
// - an accepted one changes exactly what its code calls for, and a PWM or
//   pin command writes exactly the frame its members give.
//
// The expectations come from a parse of their own and from the handlers'
// byte arithmetic, which is checked here against a formula of its own too.
#include "command_handlers.h"
#include "command_intake.h"
#include "control_port.h"
#include "device_state.h"
#include "stop_state.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The device state that a command may touch, and the control port's layout.
struct State {
  std::int32_t message_type;
  FrameLayout layout;
  std::uint8_t type;
  std::uint8_t mode;
  std::uint8_t value;
  std::uint8_t pin;
  std::int32_t pwm_count;
  bool operator==(const State&) const = default;
};

// What the daemon may have been doing when the message came: never a motion
// command yet, or a PWM or a pin command followed by a tripped watchdog.
// Every byte differs from what a command would put there, so that a stray
// write shows.
constexpr std::array<State, 3> earlier_states{{
    {initial_message_type, FrameLayout::none, 0x11, 0x22, 0x33, 0x44, watchdog_trip_ticks},
    {3, FrameLayout::pwm, 0x05, 0x06, 0x07, 0x08, watchdog_trip_ticks},
    {4, FrameLayout::pin, 0x0A, 0x0B, 0x0C, 0x0D, watchdog_trip_ticks},
}};

// The intake's clock: an hour past the grace window of a start at
// start_seconds.
constexpr std::int64_t start_seconds = 1000;
constexpr std::int64_t now_seconds = start_seconds + 3600;
// The control port: a non-blocking pipe, as the real port is non-blocking.
int port_read_end = -1;
int port_write_end = -1;
std::atomic<int> port_fd{-1};

// What the daemon builds in main, with no stop-state file.
struct Daemon {
  ControlPort port{"", port_fd};
  StopStateFile stop_state{""};
  CommandIntake intake{port, stop_state, [] {}};
};
std::optional<Daemon> car;

Bytes drain_port() {
  Bytes bytes;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    const ssize_t n = read(port_read_end, buffer.data(), buffer.size());
    if (n > 0) {
      bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return bytes;
  }
}

State snapshot() {
  return State{gmessage_type, car->port.layout(), gtypeTemp, gmodeTemp, gvalTemp, gpinTemp, gPwmCount};
}

// A fresh port in the state's layout, as a motion command left it, its
// frame gone out; then the device state.
void install(const State& state) {
  car.reset();
  car.emplace();
  car->port.attach(PortOpen{port_write_end, 0});
  if (car->port.record_drive(FrameValue{state.layout, {state.type, state.mode, state.value}}).empty()) {
    FrameReports reports;
    static_cast<void>(car->port.flush(reports));
  }
  drain_port();
  gmessage_type = state.message_type;
  gtypeTemp = state.type;
  gmodeTemp = state.mode;
  gvalTemp = state.value;
  gpinTemp = state.pin;
  gPwmCount = state.pwm_count;
}

struct JsonDelete {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonTree = std::unique_ptr<cJSON, JsonDelete>;

std::uint8_t own_low_byte(int value) { return static_cast<std::uint8_t>(value & 0xFF); }

// val × 3 in 32-bit two's complement, divided by 4 toward zero; type 3 takes
// val unscaled.
std::uint8_t own_pwm_value_byte(int val, std::uint8_t type) {
  if (type == 3) return own_low_byte(val);
  const auto tripled = static_cast<std::int32_t>(static_cast<std::int64_t>(val) * 3);
  return own_low_byte(tripled / 4);
}

struct Expected {
  State state;
  Bytes port;
  const char* why;  // which path the document takes
};

void add_frame(Bytes& port, FrameLayout layout, std::uint8_t byte0, std::uint8_t byte1, std::uint8_t byte2) {
  if (layout == FrameLayout::none) return;
  const std::uint8_t second = layout == FrameLayout::pin ? std::uint8_t{0xEE} : byte0;
  port.insert(port.end(), {0xAA, second, byte1, byte2, 0xFE});
}

[[noreturn]] void broken(const char* what, const Expected& expected, const State& before, const State& after,
                         const Bytes& written) {
  auto print_state = [](const char* name, const State& s) {
    std::fprintf(stderr, "  %-8s message_type %d layout %d type %u mode %u value %u pin %u count %d\n", name,
                 s.message_type, static_cast<int>(s.layout), s.type, s.mode, s.value, s.pin, s.pwm_count);
  };
  auto print_bytes = [](const char* name, const Bytes& bytes) {
    std::fprintf(stderr, "  %-8s", name);
    for (const std::uint8_t b : bytes) std::fprintf(stderr, " %02X", b);
    std::fputc('\n', stderr);
  };
  std::fprintf(stderr, "\ncommand intake: %s (document: %s)\n", what, expected.why);
  print_state("before", before);
  print_state("after", after);
  print_state("expected", expected.state);
  print_bytes("written", written);
  print_bytes("expected", expected.port);
  std::abort();
}

// The effect the payload must have, from a parse of its own.
Expected expect(std::string_view payload, const State& before) {
  Expected e{before, {}, "dropped"};
  if (payload.empty()) return e;
  // The intake parses the payload as a C string: up to its first zero byte.
  const std::string text(payload);
  const JsonTree document(cJSON_Parse(text.c_str()));
  if (!document) return e;
  const cJSON* head = cJSON_GetObjectItem(document.get(), "head");
  const cJSON* code = cJSON_GetObjectItem(head, "message_type");
  const cJSON* body = cJSON_GetObjectItem(document.get(), "body");
  if (!cJSON_IsObject(head) || !cJSON_IsNumber(code) || !cJSON_IsObject(body)) return e;
  const cJSON* pwm_ctrl = cJSON_GetObjectItem(body, "pwm_ctrl");
  const cJSON* pin_setctrl = cJSON_GetObjectItem(body, "pin_setctrl");
  if (pwm_ctrl == nullptr || pin_setctrl == nullptr) return e;

  e.state.message_type = code->valueint;
  e.why = "accepted, no handler";
  switch (code->valueint) {
    case 0:
      e.why = "code 0";
      e.state.pwm_count = 0;
      for (std::uint8_t channel = 1; channel <= 4; ++channel) add_frame(e.port, before.layout, before.type, channel, 0);
      break;
    case 3: {
      const cJSON* mode = cJSON_GetObjectItem(pwm_ctrl, "mode");
      const cJSON* type = cJSON_GetObjectItem(pwm_ctrl, "type");
      const cJSON* val = cJSON_GetObjectItem(pwm_ctrl, "val");
      e.why = "code 3 without its members";
      if (!cJSON_IsObject(pwm_ctrl) || mode == nullptr || type == nullptr || val == nullptr) break;
      e.why = "code 3";
      e.state.type = low_byte(type->valueint);
      e.state.mode = low_byte(mode->valueint);
      e.state.value = pwm_value_byte(val->valueint, e.state.type);
      if (e.state.type != own_low_byte(type->valueint) || e.state.mode != own_low_byte(mode->valueint) ||
          e.state.value != own_pwm_value_byte(val->valueint, e.state.type))
        broken("low_byte or pwm_value_byte disagree with their arithmetic", e, before, before, {});
      e.state.layout = FrameLayout::pwm;
      e.state.pwm_count = 0;
      add_frame(e.port, FrameLayout::pwm, e.state.type, e.state.mode, e.state.value);
      break;
    }
    case 4: {
      const cJSON* pin = cJSON_GetObjectItem(pin_setctrl, "pin");
      const cJSON* val = cJSON_GetObjectItem(pin_setctrl, "val");
      e.why = "code 4 without its members";
      if (!cJSON_IsObject(pin_setctrl) || pin == nullptr || val == nullptr) break;
      e.why = "code 4";
      e.state.pin = low_byte(pin->valueint);
      e.state.value = low_byte(val->valueint);
      if (e.state.pin != own_low_byte(pin->valueint) || e.state.value != own_low_byte(val->valueint))
        broken("low_byte disagrees with its arithmetic", e, before, before, {});
      e.state.layout = FrameLayout::pin;
      e.state.pwm_count = 0;
      add_frame(e.port, FrameLayout::pin, 0, e.state.pin, e.state.value);
      break;
    }
    default:
      break;
  }
  return e;
}

// Whole frames in the layout the state ended in, and as many as a command
// can write.
const char* frame_problem(const Bytes& written, const State& after) {
  if (written.size() % 5 != 0) return "a torn frame on the control port";
  const std::size_t frames = written.size() / 5;
  if (frames != 0 && frames != 1 && frames != 4) return "neither 0, 1 nor 4 frames for one command";
  for (std::size_t at = 0; at < written.size(); at += 5) {
    if (written[at] != 0xAA || written[at + 4] != 0xFE) return "a frame without AA ... FE around it";
    if (after.layout == FrameLayout::pwm && written[at + 1] != after.type)
      return "a PWM-layout frame whose type byte is not gtypeTemp";
    if (after.layout == FrameLayout::pin && written[at + 1] != 0xEE) return "a pin-layout frame without EE";
    if (after.layout == FrameLayout::none) return "a frame before any motion command";
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // The traces would cost more than the intake itself; errors stay visible.
  const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_out >= 0) {
    dup2(null_out, STDOUT_FILENO);
    close(null_out);
  }
  gStart = start_seconds;
  std::array<int, 2> ends{};
  if (pipe2(ends.data(), O_NONBLOCK | O_CLOEXEC) != 0) {
    std::perror("control port pipe");
    std::abort();
  }
  port_read_end = ends[0];
  port_write_end = ends[1];
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const State before = earlier_states[size % earlier_states.size()];
  install(before);
  const Expected expected = expect(payload, before);

  car->intake.take(payload, now_seconds, false);

  const State after = snapshot();
  const Bytes written = drain_port();
  if (const char* problem = frame_problem(written, after)) broken(problem, expected, before, after, written);
  if (after != expected.state)
    broken("the device state is not what the document asks for", expected, before, after, written);
  if (written != expected.port)
    broken("the control port got other bytes than the document asks for", expected, before, after, written);
  return 0;
}
