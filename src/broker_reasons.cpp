/*
 * Turns the code with which a broker refuses a connection into one line of text, and sends that
 * line both to the output and to the broker part of the service status. The text joins the
 * library's words for the code, the number itself and a hint from a fixed table.
 */
#include "broker_reasons.h"

#include "output.h"
#include "service_notify.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <array>
#include <string_view>

namespace {

// The CONNACK return codes of MQTT 3.1.1, which the library may hand on too.
constexpr int v3_bad_credentials = 4;
constexpr int v3_not_authorized = 5;
// MQTT 5 reason codes of 128 and above mean failure, so they never collide with the 3.1.1 codes 4
// and 5, and one table can hold both.
constexpr int first_v5_reason = 128;

struct ReasonHint {
  int reason;
  std::string_view check;
};

// What a deployer can do about each refusal; the words of the code itself
// come from the client library.
constexpr std::string_view credentials_hint =
    "check DUNECRAWL_BROKER_USER and the broker password (under the service, /etc/dunecrawl/broker-password)";
// Keep the size equal to the number of rows: a larger one compiles, but adds zeroed rows that
// match reason 0 with an empty hint.
constexpr std::array<ReasonHint, 14> hints{{
    {v3_bad_credentials, credentials_hint},
    {v3_not_authorized, credentials_hint},
    {MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION, "the broker must speak MQTT 5"},
    {MQTT_RC_CLIENTID_NOT_VALID, "the broker refuses the car's client identifier"},
    {MQTT_RC_BAD_USERNAME_OR_PASSWORD, credentials_hint},
    {MQTT_RC_NOT_AUTHORIZED, credentials_hint},
    {MQTT_RC_SERVER_UNAVAILABLE, "the broker is not taking clients now; the daemon tries again"},
    {MQTT_RC_SERVER_BUSY, "the broker is not taking clients now; the daemon tries again"},
    {MQTT_RC_BANNED, "the broker's operator has banned this car"},
    {MQTT_RC_BAD_AUTHENTICATION_METHOD, credentials_hint},
    {MQTT_RC_PACKET_TOO_LARGE, "the broker takes smaller packets than the car sends"},
    {MQTT_RC_QUOTA_EXCEEDED, "the broker's quota for this car is used up"},
    {MQTT_RC_USE_ANOTHER_SERVER, "the broker sends its clients elsewhere: check DUNECRAWL_BROKER_HOST"},
    {MQTT_RC_CONNECTION_RATE_EXCEEDED, "the car connects too often for the broker; the daemon waits and tries again"},
}};

}  // namespace

std::string broker_refusal_text(int reason) {
  std::string text = "the broker refused the connection: ";
  text += reason < first_v5_reason ? mosquitto_connack_string(reason) : mosquitto_reason_string(reason);
  text += " (";
  text += std::to_string(reason);
  text += ')';
  // Code 5 ends in "(5): " and the credentials hint; a code without a row, such as 128, falls
  // through to the broker's log.
  for (const ReasonHint& hint : hints) {
    if (hint.reason != reason) continue;
    text += ": ";
    text += hint.check;
    return text;
  }
  text += ": see the broker's log";
  return text;
}

void report_broker_refusal(int reason) {
  const std::string text = broker_refusal_text(reason);
  report({text});
  service_status(StatusPart::broker, text);
}
