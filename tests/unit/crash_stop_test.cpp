// The crash-time stop on a real fault, which no signal sent from outside
// gives: the kernel's SIGSEGV or SIGBUS comes back when the faulting
// instruction runs again after the handler, now with the earlier action.
// Each case runs in a child of its own, with a pipe as its control port.
#include "crash_stop.h"
#include "shutdown.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// A read of a page that may not be read: SIGSEGV from the kernel, with no
// undefined behaviour for the compiler to see.
void read_protected_page() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) _exit(90);
  [[maybe_unused]] const std::uint8_t byte = *static_cast<volatile std::uint8_t*>(page);
}

// A read of a mapped file past its end, once the file has been cut short:
// SIGBUS from the kernel.
void read_past_the_end_of_a_file() {
  std::FILE* file = std::tmpfile();
  if (file == nullptr || ftruncate(fileno(file), 4096) != 0) _exit(90);
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(file), 0);
  if (page == MAP_FAILED || ftruncate(fileno(file), 0) != 0) _exit(90);
  [[maybe_unused]] const std::uint8_t byte = *static_cast<volatile std::uint8_t*>(page);
}

struct Fault {
  const char* name;
  void (*cause)();
  int signal;
};

class RealFault : public ::testing::TestWithParam<Fault> {};

TEST_P(RealFault, SendsThePreparedBurstAndDiesOfTheFault) {
  const Fault& fault = GetParam();
  std::array<int, 2> board{};
  ASSERT_EQ(pipe(board.data()), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(board[0]);
    // The earlier action is the default, as in a build without a
    // sanitizer, whose handler would report the fault and exit instead.
    std::signal(fault.signal, SIG_DFL);
    shutdown_on_crash();
    crash_stop_port(board[1]);
    crash_stop_layout(FrameLayout::pwm, 7);
    fault.cause();
    _exit(91);  // the fault did not happen
  }
  close(board[1]);
  std::string received;
  std::array<char, 64> buffer{};
  for (ssize_t n = 0; (n = read(board[0], buffer.data(), buffer.size())) > 0;)
    received.append(buffer.data(), static_cast<std::size_t>(n));
  close(board[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(received, std::string("\xAA\x07\x01\x00\xFE\xAA\x07\x02\x00\xFE\xAA\x07\x03\x00\xFE"
                                  "\xAA\x07\x04\x00\xFE\xAA\x07\x05\x0F\xFE",
                                  25));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == fault.signal) << "wait status " << status;
}

INSTANTIATE_TEST_SUITE_P(CrashStop, RealFault,
                         ::testing::Values(Fault{"ProtectedPage", read_protected_page, SIGSEGV},
                                           Fault{"FileCutShort", read_past_the_end_of_a_file, SIGBUS}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
