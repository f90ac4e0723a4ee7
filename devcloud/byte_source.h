// The bytes a download's body is read from, piece by piece, as the server writes it: bytes held
// in memory (what a test puts in), or a file held open read-only, never copied into memory as a
// whole, so that a stand-in serving gigabytes of models holds only the piece it is writing.
//
// A file keeps the bytes it was opened with for as long as it is held: a file removed or
// replaced on disk afterwards (a catalogue made again) is still served whole from the open file,
// and one written over in place is reported as changed, never served as a mix.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::devcloud {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // The `length` bytes at `offset` (clamped to size()), in place or read into `scratch`; fewer
  // when the rest cannot be read (a file cut short on disk), none on a read error.
  virtual std::string_view read(std::uint64_t offset, std::size_t length, std::string& scratch) const = 0;
  // Why the bytes are no longer the ones first seen (a file written over on disk), or nothing.
  virtual std::optional<std::string> changed() const { return std::nullopt; }
};

// The bytes of `bytes`, shared, never copied.
std::shared_ptr<const ByteSource> bytes_source(std::shared_ptr<const std::string> bytes);
std::shared_ptr<const ByteSource> bytes_source(std::string bytes);

// The regular file at `path`, opened read-only and held open; the error names the file.
std::expected<std::shared_ptr<const ByteSource>, std::string> file_source(const std::filesystem::path& path);

// Every byte of `source` passed to `take` in pieces of at most `piece` bytes, in order; false
// (after the pieces read so far) when it cannot be read to its end.
template <class Take>
bool each_piece(const ByteSource& source, Take&& take, std::size_t piece = std::size_t{1} << 20) {
  std::string scratch;
  for (std::uint64_t at = 0; at < source.size();) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, source.size() - at));
    const std::string_view got = source.read(at, want, scratch);
    if (got.empty()) return false;
    take(got);
    at += got.size();
  }
  return true;
}

// The lower-case hexadecimal SHA-256 of every byte of `source`; nothing when it cannot be read.
std::optional<std::string> sha256_hex(const ByteSource& source);

// Every byte of `source` in one string; nothing when it cannot be read.
std::optional<std::string> read_all(const ByteSource& source);

}  // namespace kavrel::devcloud
