// A private temporary folder (0700) removed with everything in it on destruction.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavrel::testing {

class TempDir {
 public:
  // Creates "<TMPDIR or /tmp>/<prefix>XXXXXX".
  static std::expected<TempDir, std::string> create(std::string_view prefix = "kavrel-test-");

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  void remove();
  std::filesystem::path path_;
};

// Writes `text` to `file` (binary, replacing it), creating its parent folders first.
void write_file(const std::filesystem::path& file, std::string_view text = "x");

}  // namespace kavrel::testing
