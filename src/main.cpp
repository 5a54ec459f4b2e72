// dunecrawld: process entry, start-up sequence, worker threads and the
// command watchdog.
//
// The main thread runs the start-up and then the MQTT network loop, with
// every command handler. Workers, in start order: control-board reader,
// watchdog, status heartbeat, GPS reader, viewer launch.
#include "delay.h"
#include "device_state.h"
#include "ip.h"
#include "mqtt.h"
#include "opensh.h"
#include "serial.h"
#include "settings.h"

#include <pthread.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int worker_count = 5;
using WorkerEntry = void* (*)(void*);
std::array<pthread_t, worker_count> thread{};
int threads_started = 0;

void* serial_usart1(void* /*unused*/) {
  std::puts("serial_usart 1 start");
  serial_Receive_1();
}

// The command watchdog: about 2.1 s after the last motion command, stop
// frames for channels 1 to 5 every 100 ms until the next one. Under PWM type
// 3 it never trips.
void* AppExit(void* /*unused*/) {
  for (;;) {
    const std::uint8_t type = gtypeTemp;
    const std::array<Payload, 5> stop{{{type, 1, 0}, {type, 2, 0}, {type, 3, 0}, {type, 4, 0}, {type, 5, 15}}};
    if (type == 3) pwm_count_reset();
    Delay_Ms(0, 100);
    const std::lock_guard lock(gcommand_mutex);
    if (pwm_count_tick()) {
      for (const Payload& payload : stop) serial_Write(payload);
    }
  }
}

void* Mqttbeat(void* /*unused*/) {
  std::puts("Mqttbeat start");
  for (;;) {
    mqtt_wirte();
    Delay_Ms(3, 0);
  }
}

void* serial_usart2(void* /*unused*/) {
  std::puts("serial_usart 2 start");
  serial_Receive_2();
}

void* opensh(void* /*unused*/) {
  Delay_Ms(10, 0);
  std::puts("open cam");
  // The viewer runs in the background; this worker stays only to reap it.
  reap_child(opencamsh());
  return nullptr;
}

// Starts the workers in order; 0 when all run, otherwise the number of the
// first that failed. Those already started keep running.
int thread_start(const std::array<WorkerEntry, worker_count>& entries) {
  for (int i = 0; i < worker_count; ++i) {
    const int error =
        pthread_create(&thread[static_cast<std::size_t>(i)], nullptr, entries[static_cast<std::size_t>(i)], nullptr);
    if (error != 0) {
      errno = error;
      perror(("Failed to create thread " + std::to_string(i + 1)).c_str());
      return i + 1;
    }
    threads_started = i + 1;
  }
  return 0;
}

void thread_end() {
  for (int i = 0; i < threads_started; ++i) pthread_join(thread[static_cast<std::size_t>(i)], nullptr);
}

// Reads the settings; a bad one ends the process before anything is opened.
void load_settings() {
  std::string error;
  if (!settings_load(
          settings, [](const char* name) { return std::getenv(name); }, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(2);
  }
  // Children inherit the environment, and /proc shows the initial one: the
  // password is wiped from both once the settings hold their copy.
  if (char* password = std::getenv("DUNECRAWL_BROKER_PASSWORD")) std::memset(password, 0, std::strlen(password));
  unsetenv("DUNECRAWL_BROKER_PASSWORD");
}

}  // namespace

int main() {
  // Line-buffered, so every trace line reaches a pipe or the journal at once.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  load_settings();
  gStart = monotonic_seconds();
  serial_Init();
  mqtt_init();
  mqtt_create(mosq);
  ipaddr();
  mqtt_wirte();
  thread_start({serial_usart1, AppExit, Mqttbeat, serial_usart2, opensh});
  mqtt_cycle(mosq);
  mqtt_clean(mosq);
  thread_end();
  return 0;
}
