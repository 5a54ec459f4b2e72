/*
 * Creates and removes private temporary folders and handles small files whole; writing throws on
 * failure, reading and cleaning up do not.
 */
#include "testkit/files.h"

#include "testkit/error.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace testkit {

TempDir::TempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + std::string(prefix) + ".XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) fail_errno("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  if (keep_) return;
  // Given an error_code, a failed removal does not throw from the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  // Flushing here shows a late error, such as a full disk, which the stream's destructor would
  // swallow.
  if (!file.flush()) fail("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void write_script(const std::filesystem::path& path, std::string_view body) {
  write_file(path, "#!/bin/sh\n" + std::string(body));
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace testkit
