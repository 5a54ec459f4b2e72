// The broker's reasons for refusing a connection, in words, with what the
// deployer should check: said beside the library's own "Connection failed
// with code N" line, which stays as it is, and put into the unit's status
// line (service_notify.h).
//
// Threads: the network loop (main thread), from the connect callback.
// Shares only the status line, through service_status.
#pragma once

#include <string>

// The CONNACK reason code's words and what to check, e.g. for 135 "Not
// authorized: check DUNECRAWL_BROKER_USER and the broker password".
std::string broker_refusal_text(int reason);

// One error line with broker_refusal_text, and the same in the status line.
void report_broker_refusal(int reason);
