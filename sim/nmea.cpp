/*
 * Turns a moment of a simulated drive into NMEA text and paces its output. Drive::epoch asks
 * Drive::at for the position on a closed route, passes that Fix to rmc and gga and a fixed
 * satellite table to gsv, and joins the sentences into one string. Drive keeps no running
 * position, so seconds can be asked for in any order. Pacer does keep state: after an allowance
 * call, sent must be told how many bytes were really written.
 */
#include "nmea.h"

#include "testkit/wire.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace sim::nmea {

namespace {

// One formatted piece of a sentence; no field comes near this size.
constexpr std::size_t piece_size = 96;
// The arguments go through C varargs, so their types must match the format and a std::string
// cannot be passed.
template <typename... Args>
std::string piece(const char* format, Args... args) {
  std::array<char, piece_size> buffer{};
  std::snprintf(buffer.data(), buffer.size(), format, args...);
  return buffer.data();
}

// Hundred-thousandths of a minute: the resolution of the fields we write.
constexpr long long units_per_minute = 100000;
constexpr long long units_per_degree = 60 * units_per_minute;

// Degrees and minutes with `degree_digits` digits of degrees. Rounding is
// done on the whole value in integer units, so 59.999996' becomes the next
// degree rather than "60.00000".
std::string degrees_minutes(double degrees, int degree_digits) {
  // The sign is dropped here; the callers express it as the hemisphere letter. For 50.1109 degrees
  // this gives 300665400 units: 50 degrees, 6 minutes and a fraction of 65400, printed as
  // 5006.65400.
  const long long units = std::llround(std::fabs(degrees) * static_cast<double>(units_per_degree));
  const long long whole_degrees = units / units_per_degree;
  const long long minutes = (units % units_per_degree) / units_per_minute;
  const long long fraction = units % units_per_minute;
  return piece("%0*lld%02lld.%05lld", degree_digits, whole_degrees, minutes, fraction);
}

struct Utc {
  std::string time;  // hhmmss.ss
  std::string date;  // ddmmyy
};
Utc utc_fields(std::time_t utc) {
  std::tm t{};
  gmtime_r(&utc, &t);
  return {piece("%02d%02d%02d.00", t.tm_hour, t.tm_min, t.tm_sec),
          piece("%02d%02d%02d", t.tm_mday, t.tm_mon + 1, t.tm_year % 100)};
}

// The route, in metres east and north of its start; closed, driven round
// and round.
struct Point {
  double east;
  double north;
};
// The last point joins back to the first, so the start is not repeated. A lap is 120 + 80 + 90 +
// 50 + 40 = 380 m. Neighbouring points must differ, since Drive::at divides by the length between
// them.
constexpr std::array<Point, 5> route{{{0, 0}, {120, 0}, {120, 80}, {30, 80}, {0, 40}}};
// Where the route starts: an open field, far from anything a test might
// take for a real place of ours.
constexpr double start_latitude = 50.1109;
constexpr double start_longitude = 8.6821;
constexpr double earth_radius_m = 6371000.0;
constexpr double knots_per_m_per_s = 3600.0 / 1852.0;

double segment_length(const Point& a, const Point& b) { return std::hypot(b.east - a.east, b.north - a.north); }

double route_length() {
  double length = 0;
  for (std::size_t i = 0; i < route.size(); ++i) length += segment_length(route[i], route[(i + 1) % route.size()]);
  return length;
}

// Satellites in view; they stay put, which no test of the daemon minds.
const std::vector<Satellite>& sky(bool tracking) {
  static const std::vector<Satellite> tracked{{2, 61, 47, 44},   {5, 34, 286, 41},  {12, 22, 118, 38},
                                              {15, 48, 199, 42}, {18, 11, 320, 33}, {24, 73, 3, 46},
                                              {25, 17, 245, 35}, {29, 39, 153, 40}};
  // The same satellites with snr 0, which gsv prints as an empty field. Both tables are static, so
  // the returned reference stays valid.
  static const std::vector<Satellite> searching = [] {
    std::vector<Satellite> s = tracked;
    for (Satellite& sat : s) sat.snr = 0;
    return s;
  }();
  return tracking ? tracked : searching;
}

}  // namespace

Coordinate latitude(double degrees) { return {degrees_minutes(degrees, 2), degrees < 0 ? 'S' : 'N'}; }
Coordinate longitude(double degrees) { return {degrees_minutes(degrees, 3), degrees < 0 ? 'W' : 'E'}; }

std::string rmc(std::time_t utc, const Fix& fix) {
  const Utc when = utc_fields(utc);
  if (!fix.valid) return testkit::nmea("GNRMC," + when.time + ",V,,,,,,," + when.date + ",,,N");
  const Coordinate lat = latitude(fix.latitude);
  const Coordinate lon = longitude(fix.longitude);
  return testkit::nmea("GNRMC," + when.time + ",A," + lat.field + "," + lat.hemisphere + "," + lon.field + "," +
                       lon.hemisphere + "," + piece("%.3f,%.2f,", fix.speed_knots, fix.course_degrees) + when.date +
                       ",,,A");
}

std::string gga(std::time_t utc, const Fix& fix, int satellites_used) {
  const Utc when = utc_fields(utc);
  if (!fix.valid) return testkit::nmea("GNGGA," + when.time + ",,,,,0,00,99.99,,,,,,");
  const Coordinate lat = latitude(fix.latitude);
  const Coordinate lon = longitude(fix.longitude);
  return testkit::nmea("GNGGA," + when.time + "," + lat.field + "," + lat.hemisphere + "," + lon.field + "," +
                       lon.hemisphere + piece(",1,%02d,0.95,112.3,M,47.9,M,,", satellites_used));
}

std::vector<std::string> gsv(const std::vector<Satellite>& satellites) {
  constexpr std::size_t per_sentence = 4;
  const std::size_t count = satellites.size();
  // Rounds up, so 8 satellites need 2 sentences and 9 need 3; an empty list still gives one
  // sentence.
  const std::size_t total = std::max<std::size_t>(1, (count + per_sentence - 1) / per_sentence);
  std::vector<std::string> sentences;
  for (std::size_t index = 0; index < total; ++index) {
    std::string body = piece("GPGSV,%zu,%zu,%02zu", total, index + 1, count);
    for (std::size_t i = index * per_sentence; i < std::min(count, (index + 1) * per_sentence); ++i) {
      const Satellite& s = satellites[i];
      body += piece(",%02d,%02d,%03d,", s.prn, s.elevation, s.azimuth);
      if (s.snr > 0) body += piece("%02d", s.snr);
    }
    sentences.push_back(testkit::nmea(body));
  }
  return sentences;
}

Fix Drive::at(double seconds) const {
  Fix fix;
  if (seconds < no_fix_seconds_) return fix;
  // The remainder keeps the distance within one lap, so the loop below finds its side. At 40 s
  // after the fix the car has gone 160 m: the first side uses up 120 m, and the other 40 m are
  // half of the second side, giving 120 m east and 40 m north.
  double distance = std::fmod((seconds - no_fix_seconds_) * speed_m_per_s, route_length());
  for (std::size_t i = 0;; i = (i + 1) % route.size()) {
    const Point& a = route[i];
    const Point& b = route[(i + 1) % route.size()];
    const double length = segment_length(a, b);
    if (distance > length) {
      distance -= length;
      continue;
    }
    const double share = distance / length;
    const double east = a.east + (b.east - a.east) * share;
    const double north = a.north + (b.north - a.north) * share;
    const double metres_per_degree = earth_radius_m * std::numbers::pi / 180.0;
    fix.valid = true;
    fix.latitude = start_latitude + north / metres_per_degree;
    // A degree of longitude shrinks with the cosine of the latitude, here to about 71.3 km against
    // 111.2 km for a degree of latitude.
    fix.longitude = start_longitude + east / (metres_per_degree * std::cos(start_latitude * std::numbers::pi / 180.0));
    fix.speed_knots = speed_m_per_s * knots_per_m_per_s;
    // East comes first so that the angle runs clockwise from north. The side from (30, 80) to (0,
    // 40) gives about -143.1, reported as 216.9.
    const double course = std::atan2(b.east - a.east, b.north - a.north) * 180.0 / std::numbers::pi;
    fix.course_degrees = course < 0 ? course + 360.0 : course;
    return fix;
  }
}

std::string Drive::epoch(double seconds, std::time_t utc) const {
  const Fix fix = at(seconds);
  const std::vector<Satellite>& satellites = sky(fix.valid);
  std::string text = rmc(utc, fix) + gga(utc, fix, fix.valid ? static_cast<int>(satellites.size()) : 0);
  for (const std::string& s : gsv(satellites)) text += s;
  return text;
}

// The first call only starts the clock and grants nothing. Fractions stay in credit_: at 960 bytes
// a second, 10 ms earns 9.6 and allows 9; once those are sent, the next 10 ms makes 10.2 and
// allows 10.
std::size_t Pacer::allowance(double now) {
  if (!started_) {
    started_ = true;
    last_ = now;
  }
  credit_ = std::min(max_credit_, credit_ + (now - last_) * rate_);
  last_ = now;
  return static_cast<std::size_t>(credit_);
}

void Pacer::sent(std::size_t count) { credit_ = std::max(0.0, credit_ - static_cast<double>(count)); }

}  // namespace sim::nmea
