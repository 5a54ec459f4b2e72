// Ownership of cJSON's allocations: a parsed or built document and the text
// cJSON prints, each freed by its own deleter when it goes out of scope.
//
// Threads: any; shares no state.
#pragma once

#include <cjson/cJSON.h>

#include <memory>

struct JsonDelete {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonTree = std::unique_ptr<cJSON, JsonDelete>;

struct JsonTextFree {
  void operator()(char* text) const { cJSON_free(text); }
};
using JsonText = std::unique_ptr<char, JsonTextFree>;
