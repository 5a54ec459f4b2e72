#include "device_state.h"

std::atomic<std::int32_t> gmessage_type{initial_message_type};
std::atomic<std::uint8_t> gtypeTemp{0};
std::atomic<std::uint8_t> gmodeTemp{0};
std::atomic<std::uint8_t> gvalTemp{0};
std::atomic<std::uint8_t> gpinTemp{0};
std::atomic<std::int32_t> gPwmCount{0};
Mutex gcommand_mutex;
std::atomic<bool> command_lock_closed{false};
IpText ip_address{};
std::int64_t gStart = 0;
std::atomic<int> fd1{-1};
std::atomic<int> fd2{-1};

namespace {
// The fields of the last valid fix, written together under the mutex.
Mutex position_mutex;
PositionField glat GUARDED_BY(position_mutex){};
PositionField glon GUARDED_BY(position_mutex){};
}  // namespace

void pwm_count_reset() { gPwmCount.store(0); }

bool pwm_count_tick() {
  // Compare-and-swap, not load-add-store: a handler's reset that lands
  // between our load and our store must win, or the watchdog would trip
  // right after a fresh command.
  std::int32_t count = gPwmCount.load();
  std::int32_t next = 0;
  do {
    next = count < watchdog_trip_ticks ? count + 1 : watchdog_trip_ticks;
  } while (!gPwmCount.compare_exchange_weak(count, next));
  return next >= watchdog_trip_ticks;
}

void position_store(std::string_view lat, std::string_view lon) {
  const MutexLock lock(position_mutex);
  copy_text(glat, lat);
  copy_text(glon, lon);
}

Position position_load() {
  const MutexLock lock(position_mutex);
  return Position{glat, glon};
}
