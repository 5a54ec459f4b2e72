// The status document: the device's address, its ID and the last GPS
// position, with the disconnect flag, printed and published on the device
// topic at start and every 3 seconds by the status heartbeat.
//
// Threads: main builds the StatusHeartbeat; send runs in the main thread
// once at start and in the heartbeat (worker 3, entry Mqttbeat)
// afterwards. Reads gmessage_type (atomic) and the position (under its
// mutex); looks the address up again through its AddressDiscovery, which
// no other thread uses once the workers run; publishes through the broker
// link (its client mutex).
#pragma once

#include <string>

class AddressDiscovery;
class BrokerLink;

// The status document as compact JSON text; empty when it could not be
// built (out of memory).
std::string status_document(const std::string& device_id);

class StatusHeartbeat {
 public:
  // All three are main's and outlive the heartbeat.
  StatusHeartbeat(const std::string& device_id, AddressDiscovery& addresses, BrokerLink& link);

  // Looks the address up again, then prints the status document and
  // publishes it on the device topic.
  void send();
  // A status document every 3 seconds. Never returns.
  [[noreturn]] void run();

 private:
  const std::string& device_id_;
  AddressDiscovery& addresses_;
  BrokerLink& link_;
};

// The system's entries: mqtt_wirte sends one document, Mqttbeat is worker
// 3's entry (`heartbeat` is main's StatusHeartbeat).
void mqtt_wirte(StatusHeartbeat& heartbeat);
void* Mqttbeat(void* heartbeat);
