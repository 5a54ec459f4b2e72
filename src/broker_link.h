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
// Threads: the BrokerLink is main's, built from the settings before the
// workers start. create_client, start, run and destroy_client run in the
// main thread; on_connect and on_message run there too, inside the network
// loop, and so does all command handling. publish runs in the main thread
// once at start and in the status heartbeat (worker 3) afterwards; farewell
// in the signal thread, once. The client is written by create_client before
// the workers start and by destroy_client under the client mutex that
// publish and farewell take, so that a publish never touches a destroyed
// client; under the same mutex, whether the broker accepted the connection,
// the documents that wait for it, and the farewell's progress. Everything
// else of the link (back-off, node rotation, connection and link state) is
// the network loop's alone, in the main thread. Reads the stop watchdog's
// last tick (atomic) and the start second (gStart, set before the link
// starts).
#pragma once

#include "address_watch.h"
#include "broker_nodes.h"
#include "broker_settings.h"
#include "command_intake.h"
#include "link_state.h"
#include "name_lookup.h"
#include "node_rotation.h"
#include "reconnect_backoff.h"
#include "service_liveness.h"
#include "thread_annotations.h"
#include "watchdog.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

struct mosquitto;
struct mosquitto_message;

enum class LinkStart : std::uint8_t {
  started,      // the first attempt is under way, or failed at once
                // (reported); the network loop goes on from there
  no_client,    // create_client could not create a client
  tls_refused,  // TLS could not be set up (reported); connecting without
                // it would send the credentials in the clear
};

// The one MQTT client and everything its connections need; it is the
// client's user data, handed to the callbacks, and outlives the client.
class BrokerLink {
 public:
  BrokerLink(BrokerSettings broker_settings, CommandIntake& command_intake, const StopWatchdog& stop_watchdog,
             ServiceLiveness service_liveness, JitterDraw draw);
  BrokerLink(const BrokerLink&) = delete;
  BrokerLink& operator=(const BrokerLink&) = delete;

  // Initialises the library and creates the client; false when it could
  // not be created (reported).
  bool create_client();
  // Installs the callbacks, sets TLS, the credentials and the largest
  // packet and starts the first attempt, which the network loop carries on.
  LinkStart start();
  // Runs the network loop: drops a connection that the broker does not
  // answer within the connect timeout, and whenever a connection ends moves
  // on to the next node or address and connects there after the link's
  // back-off. Returns only when the client can no longer be used.
  void run();
  // Destroys the client (if any) and cleans the library up.
  void destroy_client();

  // Publishes `text` on the device topic; before the broker accepted the
  // connection under way, the text waits for it (the last two texts at
  // most), and a text that waits when the next attempt starts is dropped.
  void publish(std::string_view text) EXCLUDES(client_mutex_);

  // On a clean shutdown: publishes the offline document on the link topic,
  // and has the network loop disconnect behind it, so that the broker drops
  // the will, waiting at most `budget` for both to leave. Afterwards the
  // network loop connects no more.
  void farewell(std::chrono::milliseconds budget) EXCLUDES(client_mutex_);

  // The network loop's (main thread's) own state, read and changed by the
  // callbacks below and by the loop.
  BrokerSettings broker;
  CommandIntake& intake;         // takes each message, and the end of each turn
  const StopWatchdog& watchdog;  // its last tick: proof of life
  NameResolver resolver;         // before the rotation, which asks it
  NodeRotation rotation;
  ReconnectBackoff backoff;
  ServiceLiveness liveness;
  AddressWatch addresses;
  LinkState state;
  bool answered = false;      // the broker answered this connection's CONNECT
  bool accepted = false;      // ... and accepted it: its loss gets a line
  bool unsubscribed = false;  // the broker acknowledged the farewell's unsubscription
  // An attempt's handshake went unanswered and was said; the next ones
  // stay quiet until one is answered.
  bool unanswered_told = false;
  int broker_reason = 0;       // the reason code of the broker's DISCONNECT
  bool lookup_failed = false;  // at the last attempt: back off, do not poll
  // A socket option the kernel refused was said once: it refuses it every
  // time.
  bool user_timeout_refused = false;
  bool quickack_refused = false;

  // Called by the callbacks, in the network loop.
  void connection_accepted() EXCLUDES(client_mutex_);
  void connection_ended() EXCLUDES(client_mutex_);
  void attempt_started() EXCLUDES(client_mutex_);
  bool is_leaving() EXCLUDES(client_mutex_);

 private:
  void publish_now(std::string_view text) REQUIRES(client_mutex_);
  void publish_presence(const std::string& text) REQUIRES(client_mutex_);

  // Guards the client against its destruction while the heartbeat
  // publishes; the library itself serialises the heartbeat's publish with
  // the network loop.
  Mutex client_mutex_;
  mosquitto* client_ GUARDED_BY(client_mutex_) = nullptr;
  // Whether the broker accepted the current connection, and what was
  // published before it did. A publish sent right behind CONNECT reaches a
  // broker that refuses the connection after it closed it; its reset then
  // drops the unread refusal, whose reason the daemon would never see (a
  // "Broken pipe" instead of the broker's code). So documents wait for the
  // acceptance: two at most, the start-up document and the heartbeat's
  // first, which come together at start; a new attempt drops what an
  // earlier one held, as a publish while disconnected always was.
  bool publishing_ GUARDED_BY(client_mutex_) = false;
  std::deque<std::string> held_ GUARDED_BY(client_mutex_);
  // The farewell of a clean shutdown: once it has begun the network loop
  // connects no more, and its end (the connection closed after our
  // DISCONNECT) is what the farewell waits for.
  bool leaving_ GUARDED_BY(client_mutex_) = false;
  bool farewell_done_ GUARDED_BY(client_mutex_) = false;
  std::condition_variable_any farewell_progress_;
};

// The system's entry points over the link's own.
int mqtt_init(BrokerLink& link);
LinkStart mqtt_create(BrokerLink& link);
void mqtt_cycle(BrokerLink& link);
void mqtt_clean(BrokerLink& link);

void on_connect(mosquitto* client, void* link, int result);
void on_message(mosquitto* client, void* link, const mosquitto_message* message);
