// The car's presence for the operator's console: on "<device ID>/link",
// retained, QoS 1, the daemon publishes an online document on every
// connection the broker accepts, leaves the broker an offline document as
// its will for a connection lost without a word, and publishes the offline
// document itself before a clean shutdown.
//
//   {"ID":"<device ID>","online":true,"starting_ms":N}
//   {"ID":"<device ID>","online":false}
//
// N is how many milliseconds of the start-up window are left, in which the
// car drops commands; 0 after it. The status document stays as it is.
//
// Threads: any; pure functions.
#pragma once

#include <cstdint>
#include <string>

std::string presence_topic(const std::string& device_id);
// Empty when it could not be built (out of memory).
std::string online_document(const std::string& device_id, std::int64_t starting_ms);
std::string offline_document(const std::string& device_id);
