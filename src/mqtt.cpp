#include "mqtt.h"

#include "delay.h"
#include "device_state.h"
#include "opensh.h"
#include "serial.h"
#include "settings.h"

#include <mosquitto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

mosquitto* mosq = nullptr;
int rc = 0;

namespace {

// Guards `mosq` against its destruction while the heartbeat publishes; the
// library itself serialises the heartbeat's publish with the network loop.
std::mutex client_mutex;

// Seconds to wait before reconnecting after the network loop returned;
// grows while attempts fail, back to the minimum on a connection.
constexpr std::int32_t min_backoff_seconds = 1;
constexpr std::int32_t max_backoff_seconds = 10;
std::int32_t backoff_seconds = min_backoff_seconds;

constexpr std::int64_t grace_window_seconds = 4;

struct JsonDelete {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonTree = std::unique_ptr<cJSON, JsonDelete>;
struct JsonTextFree {
  void operator()(char* text) const { cJSON_free(text); }
};

// Turns on TLS when a CA bundle is set; the library checks the broker's
// certificate and host name by default.
void set_up_tls(mosquitto* client) {
  if (settings.broker_cafile.empty()) return;
  auto file_or_null = [](const std::string& path) { return path.empty() ? nullptr : path.c_str(); };
  const int result =
      mosquitto_tls_set(client, settings.broker_cafile.c_str(), nullptr, file_or_null(settings.broker_certfile),
                        file_or_null(settings.broker_keyfile), nullptr);
  if (result != MOSQ_ERR_SUCCESS) {
    // Connecting without TLS would send the credentials in the clear; like a
    // bad setting, this ends the process before any worker starts.
    std::fprintf(stderr, "Failed to set up TLS: %s\n", mosquitto_strerror(result));
    std::exit(2);
  }
}

// The library's own error reports (a certificate that fails verification,
// for one) say more than its result codes.
void on_log(mosquitto* /*client*/, void* /*user_data*/, int level, const char* text) {
  if (level == MOSQ_LOG_ERR) std::fprintf(stderr, "mosquitto: %s\n", text);
}

void report_connect_failure(int result) {
  std::fprintf(stderr, "Failed to connect to broker: %s\n", mosquitto_strerror(result));
}

// The members of a handler's object, or nullopt after naming the first one
// that is missing.
template <std::size_t N>
std::optional<std::array<int, N>> command_members(const cJSON* object, const char* what,
                                                  const std::array<const char*, N>& names) {
  std::array<int, N> values{};
  for (std::size_t i = 0; i < N; ++i) {
    const cJSON* member = cJSON_GetObjectItem(object, names[i]);
    if (member == nullptr) {
      std::fprintf(stderr, "%s without \"%s\": command dropped\n", what, names[i]);
      return std::nullopt;
    }
    values[i] = member->valueint;
  }
  return values;
}

// Sets the handlers' payload and returns a view of it.
PayloadView set_payload(std::uint8_t byte0, std::uint8_t byte1, std::uint8_t byte2) {
  gvalt[0] = byte0;
  gvalt[1] = byte1;
  gvalt[2] = byte2;
  return std::span(gvalt).first<3>();
}

void trace_pwm_payload(PayloadView payload) {
  std::printf("gtypeTemp:%u\ngmodeTemp:%u\ngvalTemp:%u\n", unsigned{payload[0]}, unsigned{payload[1]},
              unsigned{payload[2]});
}

}  // namespace

int mqtt_init() {
  mosquitto_lib_init();
  mosq = mosquitto_new(nullptr, true, nullptr);
  if (mosq == nullptr) {
    std::fputs("Failed to create Mosquitto client\n", stderr);
    return -1;
  }
  // The heartbeat publishes from a thread of our own, beside the loop.
  mosquitto_threaded_set(mosq, true);
  return mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
}

int mqtt_create(mosquitto* client) {
  if (client == nullptr) return 1;
  mosquitto_connect_callback_set(client, on_connect);
  mosquitto_message_callback_set(client, on_message);
  mosquitto_log_callback_set(client, on_log);
  set_up_tls(client);
  if (settings.has_broker_user) {
    mosquitto_username_pw_set(client, settings.broker_user.c_str(),
                              settings.has_broker_password ? settings.broker_password.c_str() : nullptr);
  }
  rc = mosquitto_connect(client, settings.broker_host.c_str(), settings.broker_port, defaults::keep_alive_seconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    // The client stays: the network loop keeps trying to connect.
    report_connect_failure(rc);
    return 1;
  }
  return 0;
}

void on_connect(mosquitto* client, void* /*user_data*/, int result) {
  if (result != 0) {
    std::fprintf(stderr, "Connection failed with code %d\n", result);
    return;
  }
  backoff_seconds = min_backoff_seconds;
  std::puts("Connected to broker");
  mosquitto_subscribe(client, nullptr, settings.device_id.c_str(), 0);
}

void mqtt_cycle(mosquitto* client) {
  if (client == nullptr) return;
  for (;;) {
    // The loop reconnects by itself after a lost connection, but returns for
    // good after a refusal, a DISCONNECT from the broker or a name that does
    // not resolve: then we wait and connect again ourselves.
    const int result = mosquitto_loop_forever(client, -1, 1);
    if (result == MOSQ_ERR_NOMEM || result == MOSQ_ERR_INVAL) {
      std::fprintf(stderr, "Network loop ended: %s\n", mosquitto_strerror(result));
      return;
    }
    Delay_Ms(backoff_seconds, 0);
    backoff_seconds = std::min(backoff_seconds * 2, max_backoff_seconds);
    if (const int reconnect = mosquitto_reconnect(client); reconnect != MOSQ_ERR_SUCCESS)
      report_connect_failure(reconnect);
  }
}

void mqtt_clean(mosquitto* client) {
  {
    std::lock_guard lock(client_mutex);
    if (client != nullptr) mosquitto_destroy(client);
    mosq = nullptr;
  }
  mosquitto_lib_cleanup();
}

std::string status_document() {
  const Position position = position_load();
  JsonTree document(cJSON_CreateObject());
  cJSON* body = cJSON_AddObjectToObject(document.get(), "body");
  cJSON* head = cJSON_AddObjectToObject(document.get(), "head");
  if (body == nullptr || head == nullptr || !cJSON_AddStringToObject(body, "ip", ip_address.data()) ||
      !cJSON_AddStringToObject(body, "ID", settings.device_id.c_str()) ||
      !cJSON_AddStringToObject(body, "N", position.lat.data()) ||
      !cJSON_AddStringToObject(body, "E", position.lon.data()) ||
      !cJSON_AddNumberToObject(head, "message_type", gmessage_type.load() == 0 ? 0 : 1))
    return {};
  const std::unique_ptr<char, JsonTextFree> text(cJSON_PrintUnformatted(document.get()));
  return text ? std::string(text.get()) : std::string();
}

void mqtt_wirte() {
  const std::string text = status_document();
  if (text.empty()) return;
  std::puts(text.c_str());
  std::lock_guard lock(client_mutex);
  // A publish while disconnected fails and the document is dropped; the next
  // one follows on schedule.
  if (mosq != nullptr)
    mosquitto_publish(mosq, nullptr, settings.device_id.c_str(), static_cast<int>(text.size()), text.data(), 0, false);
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
  return Command{code->valueint, pwm_ctrl, pin_setctrl};
}

void on_message(mosquitto* /*client*/, void* /*user_data*/, const mosquitto_message* message) {
  const auto* bytes = static_cast<const char*>(message->payload);
  take_command(bytes != nullptr && message->payloadlen > 0
                   ? std::string_view(bytes, static_cast<std::size_t>(message->payloadlen))
                   : std::string_view());
}

void take_command(std::string_view payload) {
  // The monotonic clock: the first time synchronisation of a board without
  // a battery-backed clock would otherwise move the window by hours.
  if (in_grace_window(monotonic_seconds(), gStart)) {
    std::fputs("正在处理过期消息", stdout);
    std::fflush(stdout);
    return;
  }
  if (payload.empty()) return;
  std::string text;
  try {
    text.assign(payload);
  } catch (const std::bad_alloc&) {
    return;
  }
  // The parser stops at the first zero byte, as it would on the C string.
  const char* error_at = nullptr;
  const JsonTree document(cJSON_ParseWithOpts(text.c_str(), &error_at, false));
  if (!document) {
    std::fprintf(stderr, "Error before: [%s]\n", error_at != nullptr ? error_at : "");
    return;
  }
  const std::optional<Command> command = command_envelope(document.get());
  if (!command) return;
  gmessage_type.store(command->code);
  std::printf("message_type: %d\n", command->code);
  const cJSON* body = cJSON_GetObjectItem(document.get(), "body");
  switch (command->code) {
    case 0:
      message_0();
      break;
    case 2:
      refresh_cam();
      break;
    case 3:
      message_3(body, command->pwm_ctrl);
      break;
    case 4:
      message_4(body, command->pin_setctrl);
      break;
    default:
      break;
  }
}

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
  const std::lock_guard lock(gcommand_mutex);
  gmodeTemp = low_byte(mode);
  gtypeTemp = low_byte(type);
  gvalTemp = pwm_value_byte(val, gtypeTemp);
  const PayloadView payload = set_payload(gtypeTemp, gmodeTemp, gvalTemp);
  gframe_layout = FrameLayout::pwm;
  pwm_count_reset();
  trace_pwm_payload(payload);
  serial_Write(payload);
}

void message_4(const cJSON* /*body*/, const cJSON* pin_setctrl) {
  if (!cJSON_IsObject(pin_setctrl)) return;
  const auto members = command_members<2>(pin_setctrl, "pin_setctrl", {"pin", "val"});
  if (!members) return;
  const auto [pin, val] = *members;
  const std::lock_guard lock(gcommand_mutex);
  gpinTemp = low_byte(pin);
  gvalTemp = low_byte(val);
  pwm_count_reset();
  const PayloadView payload = set_payload(0, gpinTemp, gvalTemp);
  gframe_layout = FrameLayout::pin;
  std::printf("gpinTemp:%u\ngvalTemp:%u\n", unsigned{payload[1]}, unsigned{payload[2]});
  serial_Write(payload);
}

void message_0() {
  const std::lock_guard lock(gcommand_mutex);
  for (std::uint8_t channel = 1; channel <= 4; ++channel) {
    pwm_count_reset();
    const PayloadView payload = set_payload(gtypeTemp, channel, 0);
    trace_pwm_payload(payload);
    // Stops the four channels in the layout of the last motion command.
    serial_Write(payload);
  }
  std::puts("已断开连接");
}
