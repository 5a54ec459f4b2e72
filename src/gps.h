// GNRMC parser: takes the position of a valid fix into the device state.
//
// Threads: called by the GPS reader in worker 4; writes the position
// (position_store, under its mutex), which the status heartbeat reads.
#pragma once

#include <optional>
#include <string_view>

// The fields of an RMC sentence that the parser reads, as text views into it.
struct RmcFields {
  std::string_view time;
  char status = '\0';
  std::string_view latitude;
  char north_south = '\0';
  std::string_view longitude;
  char east_west = '\0';
};

// Matches the sentence from its first character against
// "$GNRMC,<time 1-10>,<status>,<lat>,<N/S>,<lon>,<E/W>"; nullopt when any
// field is missing.
std::optional<RmcFields> match_gnrmc(std::string_view sentence);

// True unless the sentence carries a checksum ("*" and two hexadecimal
// digits) that differs from the XOR of the characters between "$" and "*".
bool nmea_checksum_ok(std::string_view sentence);

// Parses one zero-terminated line and, on a valid fix, stores the position.
void parse_gnrmc(const char* line);
