#include "viewer_url.h"

#include <algorithm>
#include <cctype>

namespace {

bool is_host_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool viewer_host_ok(std::string_view host) {
  const std::size_t colon = host.find(':');
  const std::string_view name = host.substr(0, colon);
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_host_char)) return false;
  if (colon == std::string_view::npos) return true;
  const std::string_view port = host.substr(colon + 1);
  return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), is_digit);
}

bool viewer_url_ok(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  constexpr std::string_view device = "?dev=";
  if (!url.starts_with(scheme)) return false;
  url.remove_prefix(scheme.size());
  const std::size_t query = url.find(device);
  if (query == std::string_view::npos || !viewer_host_ok(url.substr(0, query))) return false;
  // The device ID is the operator's setting; whatever it is, it stays one
  // word of the browser's command line.
  const std::string_view id = url.substr(query + device.size());
  return std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c != 0x7F; });
}

std::vector<std::string> viewer_command(std::string_view browser, const std::string& url) {
  // The words as `>>` would read them in the classic locale, without a
  // string stream: the first one would bring in the iostream locale
  // machinery, over half a mebibyte of resident memory for one split.
  constexpr std::string_view blanks = " \t\n\v\f\r";
  std::vector<std::string> words;
  for (std::size_t start = browser.find_first_not_of(blanks); start != std::string_view::npos;) {
    const std::size_t end = browser.find_first_of(blanks, start);
    words.emplace_back(browser.substr(start, end - start));
    start = browser.find_first_not_of(blanks, end);
  }
  words.push_back(url);
  return words;
}
