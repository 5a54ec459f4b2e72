#include "link_presence.h"

#include "json_tree.h"

#include <cjson/cJSON.h>

namespace {

// The offline document has no starting_ms.
std::string presence_document(const std::string& device_id, bool online, std::int64_t starting_ms) {
  const JsonTree document(cJSON_CreateObject());
  if (!document || !cJSON_AddStringToObject(document.get(), "ID", device_id.c_str()) ||
      !cJSON_AddBoolToObject(document.get(), "online", online ? 1 : 0) ||
      (online && !cJSON_AddNumberToObject(document.get(), "starting_ms", static_cast<double>(starting_ms))))
    return {};
  const JsonText text(cJSON_PrintUnformatted(document.get()));
  return text ? std::string(text.get()) : std::string();
}

}  // namespace

std::string presence_topic(const std::string& device_id) { return device_id + "/link"; }

std::string online_document(const std::string& device_id, std::int64_t starting_ms) {
  return presence_document(device_id, true, starting_ms);
}

std::string offline_document(const std::string& device_id) { return presence_document(device_id, false, 0); }
