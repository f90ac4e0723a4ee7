#include "engine/asr/tokenizer/tokenizer.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/text/utf8.h"

namespace kavrel::asr::tokenizer {
namespace {

// Score of an unknown character: below every piece, as in trained Unigram models.
constexpr double kUnknownPenalty = 10.0;

std::string tok_type_of(const nlohmann::json& node) {
  if (!node.is_object()) return {};
  auto it = node.find("type");
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

std::size_t tok_char_length(std::string_view s, std::size_t i) {
  auto c = text::decode_utf8_at(s, i);
  return c ? c->length : 1;
}

}  // namespace

std::expected<Tokenizer, std::string> Tokenizer::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + file.string());
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::unexpected("cannot read " + file.string());
  return from_json(buf.str());
}

std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view json_text) {
  auto doc = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected("not a JSON object");

  Tokenizer t;
  if (auto norm = doc.find("normalizer"); norm != doc.end() && !norm->is_null()) {
    return std::unexpected("unsupported normalizer: " + tok_type_of(*norm));
  }
  if (auto pre = doc.find("pre_tokenizer"); pre != doc.end() && !pre->is_null()) {
    const std::string type = tok_type_of(*pre);
    if (type != "Metaspace") return std::unexpected("unsupported pre_tokenizer: " + type);
    t.metaspace_ = true;
    if (auto r = pre->find("replacement"); r != pre->end() && r->is_string()) {
      t.replacement_ = r->get<std::string>();
      if (t.replacement_.empty() || !text::is_valid_utf8(t.replacement_)) {
        return std::unexpected("Metaspace replacement is not one character");
      }
    }
    const std::string scheme = pre->value("prepend_scheme", std::string{});
    if (!scheme.empty()) {
      if (scheme != "always" && scheme != "never" && scheme != "first") {
        return std::unexpected("unsupported Metaspace prepend_scheme: " + scheme);
      }
      t.prefix_space_ = scheme != "never";  // one section of text: "first" is "always"
    } else {
      t.prefix_space_ = pre->value("add_prefix_space", true);
    }
  }

  auto model = doc.find("model");
  if (model == doc.end() || !model->is_object()) return std::unexpected("no model");
  const std::string type = tok_type_of(*model);
  if (type != "Unigram") return std::unexpected("unsupported model type: " + type);
  if (model->value("byte_fallback", false)) return std::unexpected("unsupported Unigram byte_fallback");
  auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_array() || vocab->empty()) return std::unexpected("Unigram vocab missing");

  double min_score = std::numeric_limits<double>::infinity();
  t.scores_.reserve(vocab->size());
  for (std::size_t i = 0; i < vocab->size(); ++i) {
    const auto& entry = (*vocab)[i];
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
      return std::unexpected("Unigram vocab entry " + std::to_string(i) + " is not [piece, score]");
    }
    auto piece = entry[0].get<std::string>();
    const double score = entry[1].get<double>();
    if (piece.empty() || !text::is_valid_utf8(piece)) {
      return std::unexpected("Unigram vocab entry " + std::to_string(i) + " is empty or not UTF-8");
    }
    t.max_piece_bytes_ = std::max(t.max_piece_bytes_, piece.size());
    min_score = std::min(min_score, score);
    t.scores_.push_back(score);
    // A repeated piece keeps its first id.
    t.pieces_.try_emplace(std::move(piece), Piece{static_cast<std::int64_t>(i), score});
  }
  auto unk = model->find("unk_id");
  if (unk == model->end() || !unk->is_number_integer()) return std::unexpected("Unigram unk_id missing");
  t.unk_id_ = unk->get<std::int64_t>();
  if (t.unk_id_ < 0 || static_cast<std::size_t>(t.unk_id_) >= t.scores_.size()) {
    return std::unexpected("Unigram unk_id out of range");
  }
  t.unk_score_ = min_score - kUnknownPenalty;
  return t;
}

std::expected<std::vector<Token>, std::string> Tokenizer::encode(std::string_view text) const {
  if (auto bad = text::find_invalid_utf8(text); bad != std::string_view::npos) {
    return std::unexpected("text is not valid UTF-8 at byte " + std::to_string(bad));
  }
  std::vector<Token> out;
  if (text.empty()) return out;

  // The pre-tokenized text and, for each of its bytes, the source byte range.
  std::string pre;
  std::vector<std::size_t> begins;
  std::vector<std::size_t> ends;
  auto emit = [&](std::string_view bytes, std::size_t b, std::size_t e) {
    pre.append(bytes);
    begins.insert(begins.end(), bytes.size(), b);
    ends.insert(ends.end(), bytes.size(), e);
  };
  if (metaspace_ && prefix_space_ && !text.starts_with(replacement_)) emit(replacement_, 0, 0);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = tok_char_length(text, i);
    if (metaspace_ && text[i] == ' ') {
      emit(replacement_, i, i + 1);
    } else {
      emit(text.substr(i, len), i, i + len);
    }
    i += len;
  }

  // Words: with Metaspace each replacement starts a new one.
  std::size_t word_start = 0;
  auto flush = [&](std::size_t word_end) {
    if (word_end <= word_start) return;
    std::vector<std::size_t> offsets;
    offsets.reserve(2 * (word_end - word_start));
    for (std::size_t b = word_start; b < word_end; ++b) offsets.push_back(begins[b]);
    for (std::size_t b = word_start; b < word_end; ++b) offsets.push_back(ends[b]);
    encode_word(std::string_view(pre).substr(word_start, word_end - word_start), offsets, out);
  };
  if (metaspace_) {
    for (std::size_t b = 0; b < pre.size();) {
      if (b > word_start && std::string_view(pre).substr(b).starts_with(replacement_)) {
        flush(b);
        word_start = b;
      }
      b += tok_char_length(pre, b);
    }
  }
  flush(pre.size());
  return out;
}

void Tokenizer::encode_word(std::string_view word, const std::vector<std::size_t>& source_offsets,
                            std::vector<Token>& out) const {
  // source_offsets: the word's begins, then its ends, one per byte.
  const std::size_t n = word.size();
  auto src_begin = [&](std::size_t b) { return source_offsets[b]; };
  auto src_end = [&](std::size_t b) { return source_offsets[n + b]; };

  struct Node {
    double score = -std::numeric_limits<double>::infinity();
    std::size_t from = 0;
    std::int64_t id = -1;
  };
  std::vector<Node> best(n + 1);
  best[0].score = 0.0;
  for (std::size_t i = 0; i < n;) {
    const std::size_t char_len = tok_char_length(word, i);
    if (best[i].score > -std::numeric_limits<double>::infinity()) {
      bool single_char_piece = false;
      // Candidate pieces end at character boundaries up to the longest piece.
      for (std::size_t j = i + char_len; j <= n && j - i <= max_piece_bytes_; j += tok_char_length(word, j)) {
        auto it = pieces_.find(std::string(word.substr(i, j - i)));
        if (it != pieces_.end()) {
          if (j == i + char_len) single_char_piece = true;
          const double s = best[i].score + it->second.score;
          if (s > best[j].score) best[j] = Node{s, i, it->second.id};
        }
        if (j == n) break;
      }
      if (!single_char_piece) {
        const double s = best[i].score + unk_score_;
        if (s > best[i + char_len].score) best[i + char_len] = Node{s, i, unk_id_};
      }
    }
    i += char_len;
  }

  std::vector<Token> word_tokens;
  for (std::size_t j = n; j > 0; j = best[j].from) {
    const auto& node = best[j];
    word_tokens.push_back(Token{node.id, src_begin(node.from), src_end(j - 1)});
  }
  std::ranges::reverse(word_tokens);
  // Neighbouring unknown characters of a word become one unknown token.
  const std::size_t first = out.size();
  for (const auto& tok : word_tokens) {
    if (tok.id == unk_id_ && out.size() > first && out.back().id == unk_id_) {
      out.back().end = tok.end;
    } else {
      out.push_back(tok);
    }
  }
}

}  // namespace kavrel::asr::tokenizer
