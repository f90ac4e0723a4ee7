// Reading a WAV file back through sox, an independent reader: its samples as signed 16-bit
// values and what sox says of its format.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace kavrel::testing {

inline std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The samples as sox decodes them (empty when sox refuses the file).
inline std::vector<std::int16_t> sox_samples(const std::filesystem::path& wav) {
  const std::string raw =
      run_capture("sox -V1 '" + wav.string() + "' -t raw -e signed-integer -b 16 -L - 2>/dev/null");
  std::vector<std::int16_t> samples(raw.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto lo = static_cast<std::uint8_t>(raw[2 * i]);
    const auto hi = static_cast<std::uint8_t>(raw[2 * i + 1]);
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return samples;
}

// "rate channels bits samples" as soxi reads the header.
inline std::string sox_format(const std::filesystem::path& wav) {
  const std::string q = "'" + wav.string() + "'";
  std::string out = run_capture("soxi -r " + q + " 2>/dev/null") + run_capture("soxi -c " + q + " 2>/dev/null") +
                    run_capture("soxi -b " + q + " 2>/dev/null") + run_capture("soxi -s " + q + " 2>/dev/null");
  for (char& c : out)
    if (c == '\n') c = ' ';
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace kavrel::testing
