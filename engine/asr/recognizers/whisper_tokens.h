#pragma once
// Whisper's text tokens as tokens.txt lists them ("<base64 of the token's
// bytes> <id>" a line): ids to text, and text to ids by byte-level BPE where a
// token's id is its merge rank (lower ids merge first).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kavrel::asr::whisper {

class Tokens {
 public:
  // The error names the file and the line it cannot read.
  static std::expected<Tokens, std::string> load(const std::filesystem::path& path);

  // The bytes of the text tokens among `ids`, in order; ids that are not text
  // tokens (the special ones) are skipped. Invalid UTF-8 is dropped.
  std::string decode(std::span<const std::int64_t> ids) const;
  // The text's tokens: pre-split into words, numbers, punctuation runs and
  // spaces, each piece merged pair by pair in rank order from its bytes.
  std::vector<std::int64_t> encode(std::string_view text) const;
  std::size_t size() const noexcept { return bytes_.size(); }

 private:
  void encode_piece(std::string_view piece, std::vector<std::int64_t>& out) const;
  std::vector<std::string> bytes_;  // by id
  std::unordered_map<std::string, std::int64_t> ids_;
};

}  // namespace kavrel::asr::whisper
