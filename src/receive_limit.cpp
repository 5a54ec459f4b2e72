/*
 * Measures each packet from its header as the watched connection's bytes arrive, keeping its place
 * between calls, so a header split over several reads is still followed. receive_limit_watch sets
 * up the calling thread's state; the two receive_limit_passes functions then pick out that
 * connection's reads and share one check. A refusal lasts until the next watch.
 */
#include "receive_limit.h"

#include "output.h"

#include <algorithm>

namespace {

// The MQTT remaining length takes at most four bytes.
constexpr int longest_length = 4;
constexpr std::uint8_t more_length = 0x80;
constexpr std::uint8_t length_bits = 0x7F;

struct Watch {
  int socket = -1;
  BrokerTransport transport = BrokerTransport::tcp;
  PacketSizeCheck check;
  bool refused = false;
};
// Trivially destructible and constant-initialised: no thread pays for it
// on a read but the network thread, which watches.
constinit thread_local Watch watch;

}  // namespace

bool PacketSizeCheck::take_length_byte(std::uint8_t byte) {
  // Lowest seven bits come first: 0x80 0x01 gives 0 + (1 << 7) = 128. Ignoring bytes past the
  // fourth keeps the shift at 21 or less.
  if (length_bytes_ < longest_length) length_ |= static_cast<std::uint32_t>(byte & length_bits) << (7 * length_bytes_);
  ++length_bytes_;
  if ((byte & more_length) != 0) return true;
  // Type byte, length bytes and body: 1 + 2 + 128 = 131 for that example.
  const std::uint64_t size = 1 + static_cast<std::uint64_t>(length_bytes_) + length_;
  if (size > largest_) {
    refused_size_ = size;
    return false;
  }
  body_left_ = length_;
  part_ = body_left_ > 0 ? Part::body : Part::type;
  return true;
}

bool PacketSizeCheck::take(const std::uint8_t* bytes, std::size_t count) {
  if (refused_size_ != 0) return false;
  for (std::size_t i = 0; i < count;) {
    switch (part_) {
      case Part::type:
        part_ = Part::length;
        length_ = 0;
        length_bytes_ = 0;
        ++i;
        break;
      case Part::length:
        if (!take_length_byte(bytes[i])) return false;
        ++i;
        break;
      case Part::body: {
        // A body may outlast this read; body_left_ carries the rest into the next call.
        const std::size_t skipped = static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, count - i));
        body_left_ -= skipped;
        i += skipped;
        if (body_left_ == 0) part_ = Part::type;
        break;
      }
    }
  }
  return true;
}

void receive_limit_watch(int socket, BrokerTransport transport, std::uint32_t largest) {
  // Replacing the whole state keeps a half-read header or a refusal from reaching the new
  // connection.
  watch = Watch{socket, transport, PacketSizeCheck(largest), false};
}

namespace {

bool passes(const void* bytes, std::size_t got) {
  if (watch.refused) return false;
  if (watch.check.take(static_cast<const std::uint8_t*>(bytes), got)) return true;
  watch.refused = true;
  report({"Broker sent a packet of ", Decimal(watch.check.refused_size()), " bytes, larger than ",
          Decimal(watch.check.largest()), ": connection dropped"});
  return false;
}

}  // namespace

bool receive_limit_passes(int fd, const void* bytes, ssize_t got) {
  // Under TLS the socket carries the records, which SSL_read opens.
  if (fd != watch.socket || fd < 0 || watch.transport != BrokerTransport::tcp) return true;
  // An error or end of stream brings no bytes, and a negative count must not become a huge size_t.
  return got <= 0 || passes(bytes, static_cast<std::size_t>(got));
}

bool receive_limit_passes_tls(const void* bytes, int got) {
  if (watch.socket < 0 || watch.transport != BrokerTransport::tls) return true;
  return got <= 0 || passes(bytes, static_cast<std::size_t>(got));
}
