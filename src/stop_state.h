// The stop state: the frame layout of the last accepted motion command,
// kept in a small file in the service's runtime directory, so that the next
// process of this boot can stop the car at start when this one ended
// without sending its stop burst (a crash, kill -9). The service manager
// keeps that directory across restarts and empties it at boot.
//
// The file is written only when the layout changes, never per command:
// whole, through a temporary file and a rename, so that a process killed
// halfway leaves the old state or the new one, never a torn one. The same
// note hands the layout to the crash-time stop (crash_stop.h), with or
// without a file.
//
// Ownership: main builds the one StopStateFile from the runtime directory
// setting and hands it to the command intake, whose motion handlers note
// each layout. It owns the file's path, the last state written and the
// last failure reported.
//
// Threads: load runs in the main thread before the workers start; note
// runs in the network thread (the motion handlers), before the handler
// takes gcommand_mutex, so the file is written before the frame goes out.
// No lock: the two run in that order (start order), and only note runs
// after the start.
#pragma once

#include "device_state.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct StopState {
  FrameLayout layout = FrameLayout::none;  // pwm or pin
  std::uint8_t type = 0;                   // the PWM type byte; 0 under pin
  bool operator==(const StopState&) const = default;
};

// The file's text: "pwm <type>" or "pin 0", and a line feed.
std::string stop_state_text(StopState state);
// The state in a file's text; nullopt for anything else.
std::optional<StopState> stop_state_parse(std::string_view text);

// What failed of a write of the file: the step, the file and the reason.
struct FileFailure {
  std::string_view what;
  std::string path;
  int error = 0;
  bool operator==(const FileFailure&) const = default;
};

class StopStateFile {
 public:
  // The file in `directory` (empty: no file at all).
  explicit StopStateFile(const std::string& directory);

  // What the previous process left in the file. A file that cannot be
  // read, is no regular file (a FIFO would hold up the start) or makes no
  // sense is reported and ignored.
  std::optional<StopState> load();

  // The layout of a motion command about to be sent; the file is rewritten
  // when it differs from the last one written. A failure is reported once,
  // and again only when a later write fails otherwise (another step, file
  // or reason) or after one that worked: an unusable runtime directory is
  // not reported for every motion command.
  void note(StopState state);

 private:
  const std::string path_;  // empty: no file
  std::optional<StopState> last_written_;
  // The failure of the last write, if it failed: reported once, not again
  // for every motion command that retries it.
  std::optional<FileFailure> last_failure_;
};
