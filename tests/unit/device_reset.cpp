#include "device_reset.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

void reset_device_state() {
  gmessage_type = initial_message_type;
  gtypeTemp = 0;
  gmodeTemp = 0;
  gvalTemp = 0;
  gpinTemp = 0;
  gPwmCount = 0;
  position_store("", "");
  ip_address.fill('\0');
  gStart = test_start_seconds;
  fd1 = -1;
  fd2 = -1;
}

void ControlPortTest::next_case() {
  reset_device_state();
  intake.reset();
  control.reset();
  control.emplace("", port_fd);
  control->attach(PortOpen{port.write_end(), 0});
  intake.emplace(*control, stop_state, [] {});
}

SkipReport ControlPortTest::end_loop_turn() {
  FrameReports port_changes;
  const MutexLock lock(gcommand_mutex);
  return control->flush(port_changes);
}

ControlPipe::ControlPipe() {
  std::array<int, 2> ends{};
  if (pipe2(ends.data(), O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return;
  }
  read_end_ = ends[0];
  write_end_ = ends[1];
  // take() must not block when nothing was written.
  fcntl(read_end_, F_SETFL, O_NONBLOCK);
}

ControlPipe::~ControlPipe() {
  if (read_end_ >= 0) close(read_end_);
  if (write_end_ >= 0) close(write_end_);
}

Bytes ControlPipe::take() {
  Bytes bytes;
  std::array<std::uint8_t, 4096> chunk{};
  for (;;) {
    const ssize_t n = read(read_end_, chunk.data(), chunk.size());
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  return bytes;
}
