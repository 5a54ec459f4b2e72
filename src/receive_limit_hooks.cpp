// The two reads of the MQTT library that the receive limit checks
// (receive_limit.h): this program's own definitions of read() and
// SSL_read(), which the dynamic linker finds before the C library's and
// OpenSSL's, and which call on to those. Linked into the daemon alone.
// Nothing here includes <unistd.h>, whose fortified read() would clash.
//
// Threads: any thread's reads pass through; only the network thread's
// are checked.
#include "receive_limit.h"

#include <dlfcn.h>
#include <sys/types.h>

#include <cstddef>

struct ssl_st;

namespace {

template <class Function>
Function* next_definition(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, std::size_t count) {
  using Read = ssize_t(int, void*, std::size_t);
  static Read* const next = next_definition<Read>("read");
  const ssize_t got = next(fd, buffer, count);
  // The end of the stream: the library drops the connection there.
  return receive_limit_passes(fd, buffer, got) ? got : 0;
}

// NOLINTNEXTLINE(readability-identifier-naming): the name is OpenSSL's
extern "C" int SSL_read(ssl_st* ssl, void* buffer, int count) {
  using SslRead = int(ssl_st*, void*, int);
  static SslRead* const next = next_definition<SslRead>("SSL_read");
  const int got = next(ssl, buffer, count);
  return receive_limit_passes_tls(buffer, got) ? got : 0;
}
