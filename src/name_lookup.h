// Name lookups of the broker link, off its network loop: a name whose DNS
// server never answers would otherwise hold the loop (and with it the
// service manager's watchdog) for as long as the resolver waits, about 20 s.
// Each name is looked up in a thread of its own, one lookup per name at a
// time, so the threads are bounded by the names in DUNECRAWL_BROKER_HOST;
// the link asks again at its next turn and rotates on meanwhile.
//
// Threads: a NameResolver is driven by the network loop (main thread); its
// lookup threads are detached and share with it only the answers, under
// the resolver's mutex. A lookup that outlives the resolver writes into
// state it shares ownership of, never into the resolver.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct ResolvedAddress {
  int family = 0;    // AF_INET or AF_INET6
  std::string text;  // numeric
};

struct LookupAnswer {
  // In the resolver's order, each address once; empty when the lookup
  // failed.
  std::vector<ResolvedAddress> addresses;
  std::string problem;  // why it failed
};

// Looks `host` up now, blocking for as long as the resolver takes.
LookupAnswer look_up_now(const std::string& host);

// The numeric address `host` is, without any lookup; nullopt for a name.
std::optional<ResolvedAddress> numeric_address(const std::string& host);

// Where the node rotation gets its answers from; a test hands its own.
class NameLookups {
 public:
  virtual ~NameLookups() = default;
  // Starts a lookup of `host` unless one runs or its answer waits.
  virtual void request(const std::string& host) = 0;
  // The answer for `host` once it is in, taken (the next request looks the
  // name up again); nullopt while the lookup runs, after starting one if
  // none did.
  virtual std::optional<LookupAnswer> take(const std::string& host) = 0;
};

class NameResolver : public NameLookups {
 public:
  NameResolver();
  ~NameResolver() override;
  NameResolver(const NameResolver&) = delete;
  NameResolver& operator=(const NameResolver&) = delete;

  void request(const std::string& host) override;
  std::optional<LookupAnswer> take(const std::string& host) override;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};
