#pragma once
// Served dictionaries at rest: the sealed container (a 17-byte header, then the
// document's bytes combined with a fixed keystream), opening it, and the
// sealing pass a dictionary pack's installation runs over its unpacked files.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::hotword::sealed {

// 0x00, "KAVREL-SEALED-1", line feed.
inline constexpr std::array<std::uint8_t, 17> kHeader = {0x00, 'K', 'A', 'V', 'R', 'E', 'L', '-', 'S',
                                                         'E',  'A', 'L', 'E', 'D', '-', '1', 0x0A};

// The keystream: byte i is byte (i mod 8), least significant first, of the
// SplitMix64 mix of kSeed + (i div 8) * golden gamma.
inline constexpr std::uint64_t kSeed = 0x4b56524c48575344ULL;
inline constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ULL;

constexpr std::uint64_t keystream_word(std::uint64_t k) {
  std::uint64_t z = kSeed + k * kGamma;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

constexpr std::uint8_t keystream_byte(std::size_t i) {
  return static_cast<std::uint8_t>(keystream_word(i / 8) >> (8 * (i % 8)));
}

// Combines the bytes, in place, with keystream bytes 0 to size - 1 (sealing and opening alike).
void scramble(std::span<std::uint8_t> bytes);

// Whether the bytes are at least the header long and begin with it.
bool is_sealed(std::span<const std::uint8_t> bytes);

// The opened text of sealed bytes; none when the bytes are not sealed or do
// not open to UTF-8.
std::optional<std::string> open(std::span<const std::uint8_t> bytes);

// Header + scrambled payload of a plain document.
std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plain);

struct SealRecord {
  std::string relative_path;
  std::string plain_sha256;
  std::string stored_sha256;
  std::uint64_t stored_len = 0;
  bool sealed_now = false;
};

// Walks the root (links not followed) and seals every plain ".yml"/".yaml" file
// (any case) in place, atomically; files already sealed are recorded unchanged.
// Unreadable folders and files, and sealed files that do not open, are passed over.
std::vector<SealRecord> seal_served_dictionaries(const std::filesystem::path& root);

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace kavrel::hotword::sealed
