// The status document: the device's address, its ID and the last GPS
// position, with the disconnect flag, printed and published on the device
// topic at start and every 3 seconds.
//
// Threads: mqtt_wirte runs in the main thread once at start and in the
// status heartbeat (worker 3, entry Mqttbeat) afterwards. Reads
// gmessage_type (atomic) and the position (under its mutex); looks the
// address up again into ip_address, which no other thread touches once the
// workers run.
#pragma once

#include <string>

// The status document as compact JSON text; empty when it could not be
// built (out of memory).
std::string status_document(const std::string& device_id);
// Looks the address up again, then prints the status document and
// publishes it on the device topic.
void mqtt_wirte(const std::string& device_id);

// Worker 3: a status document every 3 seconds. `device_id` points to the
// device ID, which outlives the worker.
void* Mqttbeat(void* device_id);
