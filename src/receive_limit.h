// The receive limit: the largest packet the broker may send the car,
// enforced where the MQTT library reads. libmosquitto 2.0 tells the broker
// our largest packet in CONNECT but does not hold it to it: the library
// reads a packet's length from its header and allocates the whole packet
// before it reads the rest (and the message's copy after), so a broker that
// ignores the limit can make the daemon take up to 256 MiB a packet into
// memory (386 MiB peak for 200 MB). The library reads the broker's bytes
// with read() on plain TCP and SSL_read() under TLS; the program defines
// both (receive_limit_hooks.cpp: an executable's own definitions come first
// in the dynamic linker's search, and they call on to the libraries' ones),
// follows the packets' headers in what the network thread reads from the
// broker's socket, and makes the read that brings the length of a packet
// too large read the end of the stream instead. The library then drops the
// connection before it allocates anything, and the link connects again as
// after any lost connection.
//
// Threads: receive_limit_watch and every check run in the network thread
// (the main thread); the watched socket is that thread's own
// (thread_local), so that the reads of other threads pass untouched.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Follows MQTT packets' fixed headers (a type byte, then the remaining
// length in one to four bytes of seven bits) through a stream of bytes.
class PacketSizeCheck {
 public:
  constexpr PacketSizeCheck() = default;
  explicit constexpr PacketSizeCheck(std::uint32_t largest) : largest_(largest) {}

  // Takes the next `count` bytes of the stream; false when they complete
  // the header of a packet larger than the largest, and from then on. A
  // length of more than four bytes the library refuses itself.
  bool take(const std::uint8_t* bytes, std::size_t count);
  std::uint32_t largest() const { return largest_; }
  // The size of the packet refused, its header included.
  std::uint64_t refused_size() const { return refused_size_; }

 private:
  enum class Part : std::uint8_t { type, length, body };
  bool take_length_byte(std::uint8_t byte);

  std::uint32_t largest_ = 0;
  Part part_ = Part::type;
  std::uint32_t length_ = 0;
  int length_bytes_ = 0;
  std::uint64_t body_left_ = 0;
  std::uint64_t refused_size_ = 0;
};

enum class BrokerTransport : std::uint8_t { tcp, tls };

// From now on, the network thread's reads of the broker's bytes on
// `socket` (a new connection's; -1: none) are checked against `largest`.
// Called at every connection attempt.
void receive_limit_watch(int socket, BrokerTransport transport, std::uint32_t largest);

// For the hooks: whether the `got` bytes just read at `bytes` may go to
// the library: by read() from `fd`, or by SSL_read() from the connection
// under TLS. False for the read that brings the header of a packet too
// large (reported once), and for every one after it on this connection.
bool receive_limit_passes(int fd, const void* bytes, ssize_t got);
bool receive_limit_passes_tls(const void* bytes, int got);
