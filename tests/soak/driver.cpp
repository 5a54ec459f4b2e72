#include "driver.h"

#include "testkit/wire.h"

#include <array>
#include <thread>

namespace soak {

namespace {

// A frame identity may come back only after this many other commands.
constexpr std::size_t distinct_commands = 3000;

// The type values the operator uses: 257 has the type byte 1, and 3 keeps
// the watchdog from tripping.
constexpr std::array<int, 8> pwm_types = {1, 1, 2, 2, 4, 4, 257, 3};

std::string frame_hex(std::uint8_t second, std::uint8_t third, std::uint8_t fourth) {
  return testkit::hex(std::array<std::uint8_t, 5>{testkit::frame_start, second, third, fourth, testkit::frame_end});
}

// The value byte of a PWM frame: the value itself under type 3, else three
// quarters of it (the operator's values are positive).
std::uint8_t value_byte(int type_byte, int val) {
  return static_cast<std::uint8_t>((type_byte == 3 ? val : val * 3 / 4) & 0xFF);
}

// A frame of a stop burst or of code 0 (channel 1 to 4 at 0, 5 at 15) would
// not name its command.
bool looks_like_a_stop(int channel, std::uint8_t value) {
  return (channel >= 1 && channel <= 5) && (value == 0 || value == 15);
}

}  // namespace

Driver::Driver(testkit::MqttClient& client, Timeline& timeline, std::uint32_t seed)
    : client_(client), timeline_(timeline), random_(seed) {}

double Driver::uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(random_); }

int Driver::integer(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

std::optional<Driver::Motion> Driver::pwm_motion(int type, int mode) {
  const int type_byte = type & 0xFF;
  const int val = type_byte == 3 ? integer(1, 255) : integer(2, 340);
  const std::uint8_t v = value_byte(type_byte, val);
  if (looks_like_a_stop(mode, v)) return std::nullopt;
  return Motion{testkit::pwm_command(type, mode, val),
                {Publish::Kind::pwm, 0,
                 frame_hex(static_cast<std::uint8_t>(type_byte), static_cast<std::uint8_t>(mode), v), type_byte}};
}

Driver::Motion Driver::random_motion() {
  if (integer(0, 9) < 3) {
    const int pin = integer(1, 40);
    const int val = integer(1, 255);
    const auto v = static_cast<std::uint8_t>(val);
    if (looks_like_a_stop(pin, v)) return random_motion();
    return {testkit::pin_command(pin, val),
            {Publish::Kind::pin, 0, frame_hex(0xEE, static_cast<std::uint8_t>(pin), v)}};
  }
  const int type = pwm_types[static_cast<std::size_t>(integer(0, pwm_types.size() - 1))];
  std::optional<Motion> motion = pwm_motion(type, integer(1, 4));
  return motion ? std::move(*motion) : random_motion();
}

template <typename Make>
Driver::Motion Driver::distinct(Make make) {
  Motion motion = make();
  // Bounded: the identities number over ten thousand, of which at most
  // distinct_commands are taken; a single channel has fewer, and repeats
  // one sooner.
  for (int attempt = 0; attempt < 100 && recent_count_.contains(motion.publish.frame); ++attempt) motion = make();
  recent_.push_back(motion.publish.frame);
  ++recent_count_[motion.publish.frame];
  if (recent_.size() > distinct_commands) {
    if (--recent_count_[recent_.front()] == 0) recent_count_.erase(recent_.front());
    recent_.pop_front();
  }
  return motion;
}

Driver::Motion Driver::next_motion() {
  return distinct([this] { return random_motion(); });
}

void Driver::send_motion(Motion motion, bool retain) {
  motion.publish.at = timeline_.now();
  motion.publish.retained = retain;
  if (retain) {
    client_.publish_retained(motion.document);
  } else if (!client_.publish_now(motion.document)) {
    ++counts_.not_sent;
    return;
  }
  ++counts_.sent;
  timeline_.add_publish(std::move(motion.publish));
}

void Driver::send_plain(Publish::Kind kind) {
  const std::lock_guard lock(mutex_);
  const double at = timeline_.now();
  if (!client_.publish_now(testkit::plain_command(kind == Publish::Kind::disconnect ? 0 : 2))) {
    ++counts_.not_sent;
    return;
  }
  ++counts_.sent;
  ++(kind == Publish::Kind::disconnect ? counts_.disconnects : counts_.refreshes);
  timeline_.add_publish({kind, at, {}, 0});
}

void Driver::pause(double seconds, const std::atomic<bool>& stopping) {
  const auto until = testkit::Clock::now() + std::chrono::duration<double>(seconds);
  while (!stopping && testkit::Clock::now() < until)
    std::this_thread::sleep_for(std::min<testkit::Clock::duration>(
        std::chrono::milliseconds(100),
        std::chrono::duration_cast<testkit::Clock::duration>(until - testkit::Clock::now())));
}

void Driver::drive(const std::atomic<bool>& stopping) {
  while (!stopping) {
    const int action = [this] {
      const std::lock_guard lock(mutex_);
      return integer(0, 99);
    }();
    double rest = 0;
    if (action < 8) {
      send_plain(Publish::Kind::disconnect);
      rest = 2.5;
    } else if (action < 12) {
      send_plain(Publish::Kind::refresh);
      rest = 0.5;
    } else {
      int commands = 0;
      double gap = 0;
      {
        const std::lock_guard lock(mutex_);
        commands = integer(1, 10);
        gap = uniform(0.03, 0.25);
      }
      for (int i = 0; i < commands && !stopping; ++i) {
        {
          const std::lock_guard lock(mutex_);
          send_motion(next_motion());
        }
        pause(gap, stopping);
      }
    }
    // Pauses longer than the watchdog's 2.1 s let it trip; shorter ones
    // must not.
    {
      const std::lock_guard lock(mutex_);
      rest += integer(0, 9) < 3 ? uniform(0.2, 1.8) : uniform(2.3, 4.5);
    }
    pause(rest, stopping);
  }
}

void Driver::flood(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::lock_guard lock(mutex_);
    send_motion(next_motion());
  }
}

void Driver::steer(int type, int mode) {
  const std::lock_guard lock(mutex_);
  send_motion(distinct([this, type, mode] {
    for (;;)
      if (std::optional<Motion> motion = pwm_motion(type, mode)) return std::move(*motion);
  }));
}

void Driver::retained() {
  const std::lock_guard lock(mutex_);
  send_motion(next_motion(), true);
}

std::size_t Driver::malformed(std::size_t count) {
  const std::lock_guard lock(mutex_);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::string doc;
    switch (integer(0, 4)) {
      case 0:  // random bytes
        doc.resize(static_cast<std::size_t>(integer(1, 300)));
        for (char& c : doc) c = static_cast<char>(integer(0, 255));
        break;
      case 1: {  // a command cut short
        const std::string command = testkit::pwm_command(1, 2, 100);
        doc = command.substr(0, static_cast<std::size_t>(integer(0, static_cast<int>(command.size()) - 1)));
        break;
      }
      case 2:  // nested beyond the parser's limit
        doc.assign(static_cast<std::size_t>(integer(1001, 20000)), '[');
        break;
      case 3:  // members of the wrong types
        doc = R"({"head":{"message_type":"3"},"body":{"pwm_ctrl":[1,2],"pin_setctrl":7}})";
        break;
      default:  // a well-formed document with a code nothing handles
        doc = R"({"head":{"message_type":7},"body":{"pwm_ctrl":null,"pin_setctrl":null}})";
        break;
    }
    if (client_.publish_now(doc)) bytes += doc.size();
  }
  return bytes;
}

bool Driver::oversized(std::size_t bytes) {
  // Unterminated, so the parser reads all of it before it gives up.
  std::string doc = R"({"head":{"message_type":3},"body":{"pad":")";
  doc.resize(bytes, 'x');
  return client_.publish_now(doc);
}

DriverCounts Driver::counts() const {
  const std::lock_guard lock(mutex_);
  return counts_;
}

}  // namespace soak
