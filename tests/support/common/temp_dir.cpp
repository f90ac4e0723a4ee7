/*
 * Makes a uniquely named folder and ties its removal to one owning object; an empty path marks an
 * object that owns nothing.
 */
#include "tests/support/common/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

namespace kavrel::testing {

std::expected<TempDir, std::string> TempDir::create(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (base && *base ? std::string(base) : std::string("/tmp")) + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp replaces the six X's in place, so it needs a writable, terminated copy, and the real
  // name is read back from `buf`.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return std::unexpected(pattern + ": " + std::strerror(errno));
  return TempDir(std::filesystem::path(buf.data()));
}

// A moved-from path has no guaranteed value; clearing it keeps two destructors from removing one
// folder.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() {
  if (path_.empty()) return;
  // The error code overload reports failure without throwing, as the destructor needs.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

void write_file(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace kavrel::testing
