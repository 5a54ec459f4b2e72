// The simulated GPS receiver: NMEA 0183 sentences for a generated drive, and
// the 9600-baud pacing of everything sent on the GPS port.
//
// Everything here is pure: time comes in as an argument (seconds since the
// simulator started, and the UTC time to put into the sentences).
//
// Thread safety: none; the simulator uses these from its one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace sim::nmea {

// Latitude as "ddmm.mmmmm" and longitude as "dddmm.mmmmm", with the
// hemisphere letter apart; rounded to the last digit shown.
struct Coordinate {
  std::string field;
  char hemisphere;
};
Coordinate latitude(double degrees);
Coordinate longitude(double degrees);

struct Fix {
  bool valid = false;
  double latitude = 0;   // degrees, north positive
  double longitude = 0;  // degrees, east positive
  double speed_knots = 0;
  double course_degrees = 0;  // true course over ground, 0 to 360
};

struct Satellite {
  int prn;
  int elevation;  // degrees
  int azimuth;    // degrees
  int snr;        // dB-Hz; 0 leaves the field empty (not tracked)
};

// Sentences of one epoch at UTC time `utc`. Without a valid fix the RMC and
// GGA position fields are empty, as receivers send them.
std::string rmc(std::time_t utc, const Fix& fix);
std::string gga(std::time_t utc, const Fix& fix, int satellites_used);
// GPS satellites in view, four to a sentence.
std::vector<std::string> gsv(const std::vector<Satellite>& satellites);

// A short drive: no fix for the first `no_fix_seconds`, then a valid fix
// that goes round a closed route at a walking car's pace, over and over.
class Drive {
 public:
  static constexpr double speed_m_per_s = 4.0;

  explicit Drive(double no_fix_seconds) : no_fix_seconds_(no_fix_seconds) {}
  Fix at(double seconds) const;
  // RMC, GGA and GSV for second `seconds` of the drive.
  std::string epoch(double seconds, std::time_t utc) const;

 private:
  double no_fix_seconds_;
};

// Bytes a 9600-baud 8N1 line carries: ten bits on the wire per byte.
inline constexpr double bytes_per_second_9600 = 960.0;

// Spreads bytes over time at a line's byte rate. Credit for time in which
// nothing could be sent (a full port) is capped, so a backlog never goes out
// faster than the line would carry it.
class Pacer {
 public:
  Pacer(double bytes_per_second, std::size_t max_credit)
      : rate_(bytes_per_second), max_credit_(static_cast<double>(max_credit)) {}
  // How many bytes may go out now.
  std::size_t allowance(double now);
  void sent(std::size_t count);

 private:
  double rate_;
  double max_credit_;
  double credit_ = 0;
  double last_ = 0;
  bool started_ = false;
};

}  // namespace sim::nmea
