#include "stop_state.h"

#include "crash_stop.h"
#include "output.h"
#include "whole_number.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

namespace {

constexpr std::string_view file_name = "/stop-state";
constexpr std::string_view temporary_suffix = ".new";
// "pwm 255\n" and room to spare: a longer file is not ours.
constexpr std::size_t file_size_max = 16;

void report_file(std::string_view what, const std::string& path, int errno_value) {
  report({"stop state: ", what, " ", path, ": ", ErrorText(errno_value)});
}

// The file's bytes, at most file_size_max + 1 of them (so that a longer
// file shows as one); nullopt when it is missing, cannot be read or is no
// regular file, the latter two reported. The open does not wait: a FIFO
// in its place would otherwise hold up the start until someone wrote to
// it.
std::optional<std::string> read_state_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno != ENOENT) report_file("cannot read", path, errno);
    return std::nullopt;
  }
  struct stat info {};
  const int stat_error = fstat(fd, &info) != 0 ? errno : 0;
  if (stat_error != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    if (stat_error != 0) {
      report_file("cannot read", path, stat_error);
    } else {
      report({"stop state: ", path, " is not a regular file: ignored"});
    }
    return std::nullopt;
  }
  std::array<char, file_size_max + 1> buffer{};
  std::size_t size = 0;
  int read_error = 0;
  while (size < buffer.size()) {
    const ssize_t n = read(fd, buffer.data() + size, buffer.size() - size);
    if (n > 0) {
      size += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      read_error = n < 0 ? errno : 0;
      break;
    }
  }
  close(fd);
  if (read_error != 0) {
    report_file("cannot read", path, read_error);
    return std::nullopt;
  }
  return std::string(buffer.data(), size);
}

// Writes all of `text` to `fd`; the errno value of a failure, else 0.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Replaces the file with `text`: a reader sees the old file or the new one.
// No fsync: the runtime directory is in memory and does not outlive a boot.
// What failed, if it failed; it reports nothing itself.
std::optional<FileFailure> replace_state_file(const std::string& path, std::string_view text) {
  const std::string temporary = path + std::string(temporary_suffix);
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return FileFailure{"cannot write", temporary, errno};
  const int write_error = write_all(fd, text);
  const int close_error = close(fd) != 0 ? errno : 0;
  if (write_error != 0 || close_error != 0) {
    unlink(temporary.c_str());
    return FileFailure{"cannot write", temporary, write_error != 0 ? write_error : close_error};
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    unlink(temporary.c_str());
    return FileFailure{"cannot replace", path, error};
  }
  return std::nullopt;
}

}  // namespace

std::string stop_state_text(StopState state) {
  if (state.layout == FrameLayout::pin) return "pin 0\n";
  return "pwm " + std::string(Decimal(unsigned{state.type})) + "\n";
}

std::optional<StopState> stop_state_parse(std::string_view text) {
  StopState state;
  if (text.starts_with("pwm ")) {
    state.layout = FrameLayout::pwm;
  } else if (text.starts_with("pin ")) {
    state.layout = FrameLayout::pin;
  } else {
    return std::nullopt;
  }
  if (!text.ends_with('\n')) return std::nullopt;
  const std::optional<unsigned> type = parse_whole_number<unsigned>(text.substr(4, text.size() - 5), 0, 255);
  if (!type) return std::nullopt;
  state.type = static_cast<std::uint8_t>(*type);
  // Only the very text this module writes is taken: one line, no leading
  // zeros or blanks, type 0 under pin.
  if (stop_state_text(state) != text) return std::nullopt;
  return state;
}

StopStateFile::StopStateFile(const std::string& directory)
    : path_(directory.empty() ? std::string() : directory + std::string(file_name)) {}

std::optional<StopState> StopStateFile::load() {
  if (path_.empty()) return std::nullopt;
  const std::optional<std::string> text = read_state_file(path_);
  if (!text) return std::nullopt;
  last_written_ = stop_state_parse(*text);
  if (!last_written_) report({"stop state: ", path_, " makes no sense: ignored"});
  return last_written_;
}

void StopStateFile::note(StopState state) {
  crash_stop_layout(state.layout, state.type);
  if (path_.empty() || last_written_ == state) return;
  // A failed write is tried again with the next motion command; its
  // failure is reported when it is not the one reported last.
  const std::optional<FileFailure> failure = replace_state_file(path_, stop_state_text(state));
  if (!failure) last_written_ = state;
  if (failure && failure != last_failure_) report_file(failure->what, failure->path, failure->error);
  last_failure_ = failure;
}
