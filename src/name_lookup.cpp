#include "name_lookup.h"

#include "thread_annotations.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <system_error>
#include <thread>

namespace {

struct AddressListFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

LookupAnswer addresses_in(const addrinfo* list) {
  LookupAnswer answer;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    std::array<char, NI_MAXHOST> text{};
    if (getnameinfo(entry->ai_addr, entry->ai_addrlen, text.data(), text.size(), nullptr, 0, NI_NUMERICHOST) != 0)
      continue;
    const auto seen = [&](const ResolvedAddress& address) { return address.text == text.data(); };
    if (std::none_of(answer.addresses.begin(), answer.addresses.end(), seen))
      answer.addresses.push_back({entry->ai_family, text.data()});
  }
  return answer;
}

// getaddrinfo with the stream socket type (the resolver lists an address
// once per socket type unless told one).
LookupAnswer look_up(const std::string& host, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  if (const int error = getaddrinfo(host.c_str(), nullptr, &hints, &found); error != 0)
    return {{}, gai_strerror(error)};
  const std::unique_ptr<addrinfo, AddressListFree> list(found);
  LookupAnswer answer = addresses_in(list.get());
  if (answer.addresses.empty()) answer.problem = "no address";
  return answer;
}

}  // namespace

LookupAnswer look_up_now(const std::string& host) { return look_up(host, 0); }

std::optional<ResolvedAddress> numeric_address(const std::string& host) {
  LookupAnswer answer = look_up(host, AI_NUMERICHOST);
  if (answer.addresses.empty()) return std::nullopt;
  return answer.addresses.front();
}

struct NameResolver::Shared {
  Mutex mutex;
  // A name is in `running` from its request until its answer is in
  // `answers`, and there until it is taken.
  std::set<std::string> running GUARDED_BY(mutex);
  std::map<std::string, LookupAnswer> answers GUARDED_BY(mutex);
};

NameResolver::NameResolver() : shared_(std::make_shared<Shared>()) {}

NameResolver::~NameResolver() = default;

void NameResolver::request(const std::string& host) {
  {
    const MutexLock lock(shared_->mutex);
    if (shared_->running.contains(host) || shared_->answers.contains(host)) return;
    shared_->running.insert(host);
  }
  try {
    std::thread([shared = shared_, host] {
      LookupAnswer answer = look_up_now(host);
      const MutexLock lock(shared->mutex);
      shared->running.erase(host);
      shared->answers[host] = std::move(answer);
    }).detach();
  } catch (const std::system_error& error) {
    const MutexLock lock(shared_->mutex);
    shared_->running.erase(host);
    shared_->answers[host] = LookupAnswer{{}, std::string("no thread for the lookup: ") + error.what()};
  }
}

std::optional<LookupAnswer> NameResolver::take(const std::string& host) {
  {
    const MutexLock lock(shared_->mutex);
    if (const auto found = shared_->answers.find(host); found != shared_->answers.end()) {
      LookupAnswer answer = std::move(found->second);
      shared_->answers.erase(found);
      return answer;
    }
  }
  request(host);
  return std::nullopt;
}
