#pragma once
// Redacted: how user text (recognised speech, translations, hotword phrases)
// and secrets appear in logs. It keeps only the length in bytes and a short
// hash, and formats as "<redacted len=12 h=3fa9c1d2>"; the text itself is never
// stored, so a Redacted can outlive the string it was made from.
//
// The hash is the first 4 bytes of SHA-256(salt || text) with a random 32-byte
// salt drawn once per process: equal texts can be matched within one log, but
// a short secret cannot be found by hashing a dictionary, and hashes from two
// runs cannot be correlated.

#include <array>
#include <cstddef>
#include <string_view>

#include <fmt/core.h>

namespace kavrel::log {

class Redacted {
 public:
  explicit Redacted(std::string_view text) noexcept;

  std::size_t size() const noexcept { return size_; }
  std::string_view hash_hex() const noexcept { return {hash_.data(), hash_.size()}; }

 private:
  std::size_t size_;
  std::array<char, 8> hash_;
};

}  // namespace kavrel::log

template <>
struct fmt::formatter<kavrel::log::Redacted> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename FormatContext>
  auto format(const kavrel::log::Redacted& r, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "<redacted len={} h={}>", r.size(), r.hash_hex());
  }
};
