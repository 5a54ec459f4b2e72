// The broker link: the one MQTT client, its connection and reconnection,
// the subscription to the device topic, the car's presence on its link
// topic (link_presence.h), and the hand-over of each message to the command
// intake. Its network loop also feeds the service manager's watchdog
// (service_liveness.h) and tells it the link's state (link_state.h).
//
// A dead link is noticed in seconds, with any keep-alive: the broker
// socket gives up on data the broker has not acknowledged within a bound
// (TCP_USER_TIMEOUT; the status documents every 3 s give it data to time),
// and a connection whose local address is gone ends as soon as the kernel
// says so (address_watch.h). A link that returns is used within seconds: a
// connection attempt whose handshake nobody answers is started afresh
// instead of waiting on TCP's backed-off retransmissions, and a new
// address or route ends the pause before the next attempt.
//
// Threads: mqtt_init, mqtt_create, mqtt_cycle and mqtt_clean run in the
// main thread; on_connect and on_message run there too, inside the network
// loop, and so does all command handling. broker_publish runs in the main
// thread once at start and in the status heartbeat (worker 3) afterwards;
// broker_farewell in the signal thread, once. Owns `mosq`: written by
// mqtt_init before the workers start, and by mqtt_clean under the client
// mutex that broker_publish and broker_farewell take, so that a publish
// never touches a destroyed client; under the same mutex, whether the
// broker accepted the connection, the documents that wait for it, and the
// farewell's progress. The BrokerLink is read by the callbacks, and its
// back-off, node rotation and connection state are changed by them and by
// the network loop, all in the main thread. Reads the stop watchdog's last
// tick (atomic) and the start second (gStart, set before the link starts).
#pragma once

#include "address_watch.h"
#include "broker_nodes.h"
#include "command_intake.h"
#include "name_lookup.h"
#include "node_rotation.h"
#include "reconnect_backoff.h"
#include "service_liveness.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct mosquitto;
struct mosquitto_message;

struct BrokerSettings {
  std::vector<BrokerNode> nodes;  // tried in turn; never empty
  BackoffSettings backoff;
  int keep_alive_seconds = 0;
  // A connection the broker has not answered (CONNACK) by then is dropped.
  int connect_timeout_seconds = 0;
  // The largest packet the broker may send us, told in CONNECT; a larger
  // message that still comes is dropped unread.
  int max_packet_size = 0;
  bool has_user = false;
  std::string user;
  bool has_password = false;
  std::string password;  // never printed
  std::string cafile;    // set: TLS with certificate and host-name checks
  std::string certfile;  // client certificate, with keyfile
  std::string keyfile;
  std::string topic;  // the device ID: subscribed to and published on
};

// What the client's callbacks need, handed to the library as the client's
// user data; it outlives the client.
struct BrokerLink {
  BrokerLink(BrokerSettings broker_settings, CommandIntake& command_intake, ServiceLiveness service_liveness,
             JitterDraw draw);
  BrokerLink(const BrokerLink&) = delete;
  BrokerLink& operator=(const BrokerLink&) = delete;

  BrokerSettings broker;
  CommandIntake& intake;  // takes each message, and the end of each turn
  NameResolver resolver;  // before the rotation, which asks it
  NodeRotation rotation;
  ReconnectBackoff backoff;
  ServiceLiveness liveness;
  AddressWatch addresses;
  bool answered = false;  // the broker answered this connection's CONNECT
  bool accepted = false;  // ... and accepted it: its loss gets a line
  // An attempt's handshake went unanswered and was said; the next ones
  // stay quiet until one is answered.
  bool unanswered_told = false;
  int broker_reason = 0;       // the reason code of the broker's DISCONNECT
  bool lookup_failed = false;  // at the last attempt: back off, do not poll
};

// The single MQTT client; nullptr when it could not be created or after
// mqtt_clean.
extern mosquitto* mosq;

// Initialises the library and creates the client into mosq; -1 when the
// client could not be created, otherwise the result of choosing MQTT 5.
int mqtt_init();

enum class LinkStart : std::uint8_t {
  started,      // the first attempt is under way, or failed at once
                // (reported); the network loop goes on from there
  no_client,    // mqtt_init could not create a client
  tls_refused,  // TLS could not be set up (reported); connecting without
                // it would send the credentials in the clear
};
// Installs the callbacks, sets TLS, the credentials and the largest packet
// and starts the first attempt, which the network loop carries on.
LinkStart mqtt_create(mosquitto* client, BrokerLink& link);
// Runs the network loop: drops a connection that the broker does not answer
// within the connect timeout, and whenever a connection ends moves on to the
// next node or address and connects there after the link's back-off. Returns only when the client can no longer be
// used.
void mqtt_cycle(mosquitto* client, BrokerLink& link);
void mqtt_clean(mosquitto* client);

void on_connect(mosquitto* client, void* link, int result);
void on_message(mosquitto* client, void* link, const mosquitto_message* message);

// Publishes `text` on `topic`; before the broker accepted the connection
// under way, the text waits for it (the last two texts at most), and a
// text that waits when the next attempt starts is dropped.
void broker_publish(const std::string& topic, std::string_view text);

// On a clean shutdown: publishes the offline document on the link topic
// and disconnects, so that the broker drops the will, waiting at most
// `budget` for both to leave. Afterwards the network loop connects no more.
void broker_farewell(std::chrono::milliseconds budget);
