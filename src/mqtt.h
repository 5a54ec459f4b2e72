// Broker link: the MQTT client, the status document, the intake of command
// documents and the command handlers.
//
// Threads: mqtt_init, mqtt_create, mqtt_cycle and mqtt_clean run in the main
// thread, and so do on_connect, on_message and the handlers, inside the
// network loop. mqtt_wirte runs in the main thread once at start and in the
// heartbeat worker afterwards; it never touches a destroyed client.
// Writes gmessage_type, gframe_layout, gtypeTemp, gmodeTemp, gvalTemp,
// gpinTemp, gvalt and resets gPwmCount; reads the position and ip_address.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct mosquitto;
struct mosquitto_message;

// The single MQTT client; nullptr when it could not be created or after
// mqtt_clean.
extern mosquitto* mosq;
// Result of the first connection attempt.
extern int rc;

int mqtt_init();
int mqtt_create(mosquitto* client);
// Runs the network loop and reconnects, with a back-off, whenever it
// returns. Returns only when the client can no longer be used.
void mqtt_cycle(mosquitto* client);
void mqtt_clean(mosquitto* client);

void on_connect(mosquitto* client, void* user_data, int result);
void on_message(mosquitto* client, void* user_data, const mosquitto_message* message);

// The status document as compact JSON text.
std::string status_document();
// Prints the status document and publishes it on the device topic.
void mqtt_wirte();

// True while commands are dropped: the first 4 seconds after start, both
// ends included, in whole seconds.
bool in_grace_window(std::int64_t now_seconds, std::int64_t start_seconds);

// The envelope of an accepted command document.
struct Command {
  std::int32_t code;
  const cJSON* pwm_ctrl;
  const cJSON* pin_setctrl;
};
std::optional<Command> command_envelope(const cJSON* document);

// Intake of one payload, from the grace-window check to the handler.
void take_command(std::string_view payload);

// Value byte of a PWM command: val scaled by 3/4 in 32-bit arithmetic,
// except under type 3.
std::uint8_t pwm_value_byte(int val, std::uint8_t type);
std::uint8_t low_byte(int value);

void message_0();
void message_3(const cJSON* body, const cJSON* pwm_ctrl);
void message_4(const cJSON* body, const cJSON* pin_setctrl);
