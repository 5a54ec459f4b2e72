// dunecrawl-soak: drives the real daemon through random faults while an
// operator drives, checks it all the while and prints the figures at the
// end. Exits 0 when every check passed, 1 when one failed, 2 on a wrong
// option, 3 when the rig itself failed.
#include "report.h"
#include "soak.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace {

constexpr const char* usage =
    "usage: dunecrawl-soak [--minutes N | --seconds N] [--seed N] [--daemon PATH]\n"
    "Drives the daemon through random faults (10 minutes unless told); the seed (random\n"
    "unless given) is printed, and the same seed gives the same choices.\n";

std::optional<double> positive(const char* text) {
  try {
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    if (used == std::string_view(text).size() && value > 0) return value;
  } catch (const std::logic_error&) {
  }
  return std::nullopt;
}

std::optional<soak::Options> parse_options(int argc, char** argv) {
  soak::Options o;
  o.seed = std::random_device()();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    const char* value = argv[i + 1];
    const std::optional<double> number = positive(value);
    if (arg == "--minutes" && number) {
      o.seconds = *number * 60;
    } else if (arg == "--seconds" && number) {
      o.seconds = *number;
    } else if (arg == "--seed" && number && *number < 4294967296.0) {
      o.seed = static_cast<std::uint32_t>(*number);
    } else if (arg == "--daemon") {
      o.daemon = std::filesystem::absolute(value);
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<soak::Options> options = parse_options(argc, argv);
  if (!options) {
    std::fputs(usage, stderr);
    return 2;
  }
  std::printf("soak: %.0f s, seed %u (--seed %u repeats the run's choices)\n", options->seconds, options->seed,
              options->seed);
  std::fflush(stdout);
  try {
    soak::Soak run(*options);
    const soak::Result result = run.run();
    return soak::print_report(*options, result) ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "dunecrawl-soak: %s\n", error.what());
    return 3;
  }
}
