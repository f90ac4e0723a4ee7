#pragma once
// A reader of tokenizer.json files and the subword tokenizer they describe.
// Supported: the Unigram and BPE (without byte fallback or subword affixes) models; the Metaspace, Split (Oniguruma regular
// expression), WhitespaceSplit and ByteLevel pre-tokenizers, alone or in a Sequence; the Replace, Lowercase, NFC, NFKC,
// Strip and Precompiled (a SentencePiece character map) normalizers, alone or in a Sequence; added tokens, which are
// matched in the text before (or, when "normalized", after) normalization. Any other model, pre-tokenizer or normalizer,
// and any truncation or padding, is refused at load time with a message naming it, never silently approximated.
// encode() adds no special tokens; encode_with_special_tokens() adds those of a TemplateProcessing post-processor's
// single-sequence template. decode() turns ids back into text with the Metaspace decoder (or none). Another
// post-processor or decoder makes only the call that needs it fail, naming it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kavrel::asr::tokenizer {

struct Token {
  std::int64_t id = 0;
  std::size_t begin = 0;  // byte offsets into the text given to encode()
  std::size_t end = 0;
  bool operator==(const Token&) const = default;
};

// The largest tokenizer file (and JSON text) read: 64 MiB.
inline constexpr std::size_t kMaxTokenizerFileBytes = std::size_t{64} << 20;

class Tokenizer {
 public:
  // A file or text over kMaxTokenizerFileBytes is refused ("... is larger than 64 MiB").
  static std::expected<Tokenizer, std::string> load(const std::filesystem::path& file);
  static std::expected<Tokenizer, std::string> from_json(std::string_view json_text);

  // Tokens of `text` without special tokens. Fails on text that is not valid UTF-8, and with
  // "tokenizer pattern gave up: <reason>" when a pattern of the file passes its search limits
  // (backtracking or match-stack size); the tokenizer stays usable.
  [[nodiscard]] std::expected<std::vector<Token>, std::string> encode(std::string_view text) const;

  struct Encoding {
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> attention_mask;  // one 1 per id
  };
  // The ids of `text` inside the post-processor's single-sequence template.
  [[nodiscard]] std::expected<Encoding, std::string> encode_with_special_tokens(std::string_view text) const;
  // The text of token ids: added tokens as written (those marked special left out when
  // `skip_special` is set), model pieces with the byte-level stand-ins turned back into
  // bytes and the Metaspace marker into a blank; a Metaspace decoder also drops the
  // marker that starts the text. Fails on an unknown id.
  [[nodiscard]] std::expected<std::string, std::string> decode(std::span<const std::int64_t> ids,
                                                               bool skip_special = false) const;
  // The id of a vocabulary piece or added token spelled exactly `token`.
  [[nodiscard]] std::optional<std::int64_t> token_to_id(std::string_view token) const;

  [[nodiscard]] std::int64_t unk_id() const noexcept { return unk_id_; }
  [[nodiscard]] std::size_t vocab_size() const noexcept { return scores_.size(); }

 private:
  struct Piece {
    std::int64_t id = 0;
    double score = 0.0;
  };
  std::unordered_map<std::string, Piece> pieces_;
  std::unordered_map<std::int64_t, std::string> id_text_;  // every model piece and added token by id
  std::vector<double> scores_;
  std::size_t max_piece_bytes_ = 0;
  std::int64_t unk_id_ = 0;
  double unk_score_ = 0.0;

  struct Word;
  struct PreTokenizer;
  struct Normalizer;
  struct AddedToken {
    std::string content;
    std::int64_t id = 0;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = false;
    bool special = false;
  };
  std::vector<AddedToken> added_;
  std::vector<std::shared_ptr<const Normalizer>> normalizers_;
  // Applied in order; each splits the words the one before it produced.
  std::vector<std::shared_ptr<const PreTokenizer>> pre_tokenizers_;

  // Viterbi segmentation of one pre-tokenized word.
  static std::expected<std::shared_ptr<const PreTokenizer>, std::string> parse_pre_tokenizer(
      const nlohmann::json& node);
  static std::expected<std::shared_ptr<const Normalizer>, std::string> parse_normalizer(const nlohmann::json& node);
  std::expected<void, std::string> read_added_tokens(const nlohmann::json& list);
  // Cuts the added tokens of one kind (normalized or not) out of `w`: they go to
  // `out`, the text between them is handed to `rest` in order.
  void split_added(const Word& w, bool normalized, std::vector<Token>& out,
                   const std::function<void(const Word&)>& rest) const;
  std::expected<void, std::string> encode_section(const Word& w, std::vector<Token>& out) const;
  void encode_word(const Word& word, std::vector<Token>& out) const;
  void encode_bpe_word(const Word& word, std::vector<Token>& out) const;
  std::expected<void, std::string> read_bpe(const nlohmann::json& model);

  // The post-processor's single-sequence template around the text's ids; a
  // non-empty error names a post-processor encode_with_special_tokens() cannot apply.
  std::vector<std::int64_t> template_before_;
  std::vector<std::int64_t> template_after_;
  std::string post_processor_error_;
  // The decoder: the added tokens by id (index into added_), and the Metaspace
  // decoder's replacement; a non-empty error names a decoder decode() cannot apply.
  std::unordered_map<std::int64_t, std::size_t> added_by_id_;
  std::string decoder_replacement_ = "\xE2\x96\x81";
  bool decoder_metaspace_ = false;
  bool decoder_strip_first_ = false;
  std::string decoder_error_;
  std::expected<void, std::string> read_post_processing(const nlohmann::json& doc);
  std::expected<void, std::string> read_template(const nlohmann::json& post);

  // BPE: merge ranks by pair of pieces; unk_id_ < 0 when there is no unknown token.
  bool bpe_ = false;
  bool fuse_unk_ = false;
  std::map<std::pair<std::string, std::string>, std::size_t> merges_;
};

}  // namespace kavrel::asr::tokenizer
