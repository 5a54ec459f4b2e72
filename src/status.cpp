#include "status.h"

#include "address.h"
#include "broker_link.h"
#include "clock.h"
#include "device_state.h"
#include "output.h"

#include <cjson/cJSON.h>

#include <memory>

namespace {

struct JsonDelete {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonTree = std::unique_ptr<cJSON, JsonDelete>;
struct JsonTextFree {
  void operator()(char* text) const { cJSON_free(text); }
};

// 0 after an operator disconnect (code 0), 1 after anything else.
int disconnect_flag() { return gmessage_type.load() == 0 ? 0 : 1; }

}  // namespace

std::string status_document(const std::string& device_id) {
  const Position position = position_load();
  JsonTree document(cJSON_CreateObject());
  cJSON* body = cJSON_AddObjectToObject(document.get(), "body");
  cJSON* head = cJSON_AddObjectToObject(document.get(), "head");
  if (body == nullptr || head == nullptr || !cJSON_AddStringToObject(body, "ip", ip_address.data()) ||
      !cJSON_AddStringToObject(body, "ID", device_id.c_str()) ||
      !cJSON_AddStringToObject(body, "N", position.lat.data()) ||
      !cJSON_AddStringToObject(body, "E", position.lon.data()) ||
      !cJSON_AddNumberToObject(head, "message_type", disconnect_flag()))
    return {};
  const std::unique_ptr<char, JsonTextFree> text(cJSON_PrintUnformatted(document.get()));
  return text ? std::string(text.get()) : std::string();
}

void mqtt_wirte(const std::string& device_id) {
  ipaddr_refresh();
  const std::string text = status_document(device_id);
  if (text.empty()) return;
  trace_periodic({text});
  broker_publish(device_id, text);
}

void* Mqttbeat(void* device_id) {
  trace({"Mqttbeat start"});
  const auto& id = *static_cast<const std::string*>(device_id);
  for (;;) {
    mqtt_wirte(id);
    Delay_Ms(3, 0);
  }
}
