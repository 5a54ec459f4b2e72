// Temporary folders and small files of the rig.
//
// Thread safety: a TempDir belongs to the thread that made it; the file
// helpers are safe from any thread on distinct files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testkit {

// A private folder under $TMPDIR (or /tmp), removed with everything in it
// unless kept.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "dunecrawl-rig");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  void keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

void write_file(const std::filesystem::path& path, std::string_view text);
// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes a /bin/sh script and makes it executable by its owner.
void write_script(const std::filesystem::path& path, std::string_view body);

}  // namespace testkit
