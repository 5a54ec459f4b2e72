// The viewer's URL and command line, which the daemon makes and the session
// agent checks again before it opens one.
//
// Threads: any; shares no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// True for a plain host name (letters, digits, "-" and ".") with an
// optional ":port".
bool viewer_host_ok(std::string_view host);

// True for a URL that viewer_url could have made: the session agent takes
// no other.
bool viewer_url_ok(std::string_view url);

// The viewer command: the words of `browser`, then the URL.
std::vector<std::string> viewer_command(std::string_view browser, const std::string& url);
