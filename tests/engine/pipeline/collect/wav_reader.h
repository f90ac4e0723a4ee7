// Reads back the 16 kHz mono 16-bit WAV this folder's code writes, checking
// every header field on the way.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::testing {

inline std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
inline std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// The samples of a well-formed file; nothing (with a test failure) otherwise.
inline std::optional<std::vector<std::int16_t>> parse_wav(const std::vector<std::uint8_t>& b) {
  if (b.size() < 44) {
    ADD_FAILURE() << "WAV shorter than its header: " << b.size();
    return std::nullopt;
  }
  bool ok = true;
  auto expect = [&](bool cond, const char* what) {
    if (!cond) ADD_FAILURE() << "WAV header: " << what;
    ok = ok && cond;
  };
  expect(std::memcmp(b.data(), "RIFF", 4) == 0, "RIFF");
  expect(le32(b, 4) == b.size() - 8, "RIFF size");
  expect(std::memcmp(b.data() + 8, "WAVEfmt ", 8) == 0, "WAVEfmt ");
  expect(le32(b, 16) == 16, "fmt size");
  expect(le16(b, 20) == 1, "PCM");
  expect(le16(b, 22) == 1, "mono");
  expect(le32(b, 24) == 16000, "rate");
  expect(le32(b, 28) == 32000, "byte rate");
  expect(le16(b, 32) == 2, "block align");
  expect(le16(b, 34) == 16, "bits");
  expect(std::memcmp(b.data() + 36, "data", 4) == 0, "data");
  expect(le32(b, 40) == b.size() - 44, "data size");
  if (!ok) return std::nullopt;
  std::vector<std::int16_t> samples((b.size() - 44) / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(le16(b, 44 + 2 * i));
  return samples;
}

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kavrel::testing
