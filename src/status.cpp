/*
 * Builds the status JSON from shared state and sends it on, one beat at a time. A beat refreshes
 * the address, builds the text, traces it and publishes it, in that order. An empty text means the
 * build failed: that beat is skipped, and the loop tries again after its sleep.
 */
#include "status.h"

#include "address.h"
#include "broker_link.h"
#include "clock.h"
#include "device_state.h"
#include "json_tree.h"
#include "output.h"

#include <memory>

namespace {

// 0 after an operator disconnect (code 0), 1 after anything else.
int disconnect_flag() { return gmessage_type.load() == 0 ? 0 : 1; }

}  // namespace

std::string status_document(const std::string& device_id) {
  const Position position = position_load();
  JsonTree document(cJSON_CreateObject());
  cJSON* body = cJSON_AddObjectToObject(document.get(), "body");
  cJSON* head = cJSON_AddObjectToObject(document.get(), "head");
  // A root that could not be created shows here too, since adding to a null object gives null.
  if (body == nullptr || head == nullptr || !cJSON_AddStringToObject(body, "ip", ip_address.data()) ||
      !cJSON_AddStringToObject(body, "ID", device_id.c_str()) ||
      !cJSON_AddStringToObject(body, "N", position.lat.data()) ||
      !cJSON_AddStringToObject(body, "E", position.lon.data()) ||
      !cJSON_AddNumberToObject(head, "message_type", disconnect_flag()))
    return {};
  const JsonText text(cJSON_PrintUnformatted(document.get()));
  return text ? std::string(text.get()) : std::string();
}

StatusHeartbeat::StatusHeartbeat(const std::string& device_id, AddressDiscovery& addresses, BrokerLink& link)
    : device_id_(device_id), addresses_(addresses), link_(link) {}

void StatusHeartbeat::send() {
  addresses_.refresh();
  const std::string text = status_document(device_id_);
  if (text.empty()) return;
  trace_periodic({text});
  link_.publish(text);
}

void StatusHeartbeat::run() {
  trace({"Mqttbeat start"});
  for (;;) {
    send();
    // Comes on top of the time send takes, so beats are at least 3 seconds apart, not on a fixed
    // grid.
    Delay_Ms(3, 0);
  }
}

void mqtt_wirte(StatusHeartbeat& heartbeat) { heartbeat.send(); }

void* Mqttbeat(void* heartbeat) { static_cast<StatusHeartbeat*>(heartbeat)->run(); }
