#include "engine/asr/tokenizer/tokenizer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <oniguruma.h>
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

// A piece of pre-tokenized text and, for each of its bytes, the source byte range.
struct Tokenizer::Word {
  std::string text;
  std::vector<std::size_t> begins;
  std::vector<std::size_t> ends;

  void append(std::string_view bytes, std::size_t b, std::size_t e) {
    text.append(bytes);
    begins.insert(begins.end(), bytes.size(), b);
    ends.insert(ends.end(), bytes.size(), e);
  }
  void append_from(const Word& w, std::size_t from, std::size_t to) {
    text.append(w.text, from, to - from);
    begins.insert(begins.end(), w.begins.begin() + static_cast<std::ptrdiff_t>(from),
                  w.begins.begin() + static_cast<std::ptrdiff_t>(to));
    ends.insert(ends.end(), w.ends.begin() + static_cast<std::ptrdiff_t>(from),
                w.ends.begin() + static_cast<std::ptrdiff_t>(to));
  }
};

struct Tokenizer::PreTokenizer {
  enum class Behavior : std::uint8_t { isolated, removed, merged_with_previous, merged_with_next };
  // Metaspace
  bool metaspace = false;
  bool prefix_space = false;
  std::string replacement = "\xE2\x96\x81";  // U+2581
  // Split
  std::shared_ptr<OnigRegexType> regex;
  Behavior behavior = Behavior::isolated;

  std::vector<Word> apply(const Word& w) const;
};

std::vector<Tokenizer::Word> Tokenizer::PreTokenizer::apply(const Word& w) const {
  std::vector<Word> out;
  if (metaspace) {
    Word t;
    if (prefix_space && !w.text.starts_with(replacement)) {
      t.append(replacement, w.begins.empty() ? 0 : w.begins.front(), w.begins.empty() ? 0 : w.begins.front());
    }
    for (std::size_t i = 0; i < w.text.size();) {
      const std::size_t len = tok_char_length(w.text, i);
      if (w.text[i] == ' ') {
        t.append(replacement, w.begins[i], w.ends[i]);
      } else {
        t.append_from(w, i, i + len);
      }
      i += len;
    }
    // Each replacement starts a new word.
    std::size_t start = 0;
    for (std::size_t b = 0; b < t.text.size(); b += tok_char_length(t.text, b)) {
      if (b > start && std::string_view(t.text).substr(b).starts_with(replacement)) {
        out.emplace_back().append_from(t, start, b);
        start = b;
      }
    }
    if (start < t.text.size()) out.emplace_back().append_from(t, start, t.text.size());
    return out;
  }

  // Split: the matches of the expression and the text between them.
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  const auto* begin = reinterpret_cast<const OnigUChar*>(w.text.data());
  const auto* end = begin + w.text.size();
  std::unique_ptr<OnigRegion, void (*)(OnigRegion*)> region(onig_region_new(),
                                                            [](OnigRegion* r) { onig_region_free(r, 1); });
  for (std::size_t at = 0; at <= w.text.size();) {
    const auto found = onig_search(regex.get(), begin, end, begin + at, end, region.get(), ONIG_OPTION_NONE);
    if (found < 0) break;
    const auto m_begin = static_cast<std::size_t>(region->beg[0]);
    const auto m_end = static_cast<std::size_t>(region->end[0]);
    if (m_end > m_begin) matches.emplace_back(m_begin, m_end);
    at = m_end > m_begin ? m_end : m_end + (m_end < w.text.size() ? tok_char_length(w.text, m_end) : 1);
  }
  std::size_t last = 0;
  std::size_t pending_from = 0;  // start of text kept for the next piece (merged with next)
  auto emit = [&](std::size_t from, std::size_t to) {
    if (to > from) out.emplace_back().append_from(w, from, to);
  };
  for (const auto& [m_begin, m_end] : matches) {
    switch (behavior) {
      case Behavior::isolated:
        emit(last, m_begin);
        emit(m_begin, m_end);
        break;
      case Behavior::removed:
        emit(last, m_begin);
        break;
      case Behavior::merged_with_previous:
        emit(last, m_end);
        break;
      case Behavior::merged_with_next:
        emit(pending_from, m_begin);
        pending_from = m_begin;
        break;
    }
    last = m_end;
  }
  if (behavior == Behavior::merged_with_next) {
    emit(pending_from, w.text.size());
  } else {
    emit(last, w.text.size());
  }
  return out;
}

std::expected<std::shared_ptr<const Tokenizer::PreTokenizer>, std::string> Tokenizer::parse_pre_tokenizer(
    const nlohmann::json& node) {
  auto pre = std::make_shared<PreTokenizer>();
  const std::string type = tok_type_of(node);
  if (type == "Metaspace") {
    pre->metaspace = true;
    if (auto r = node.find("replacement"); r != node.end() && r->is_string()) {
      pre->replacement = r->get<std::string>();
      if (pre->replacement.empty() || !text::is_valid_utf8(pre->replacement)) {
        return std::unexpected("Metaspace replacement is not one character");
      }
    }
    const std::string scheme = node.value("prepend_scheme", std::string{});
    if (!scheme.empty()) {
      if (scheme != "always" && scheme != "never" && scheme != "first") {
        return std::unexpected("unsupported Metaspace prepend_scheme: " + scheme);
      }
      pre->prefix_space = scheme != "never";  // one section of text: "first" is "always"
    } else {
      pre->prefix_space = node.value("add_prefix_space", true);
    }
    return pre;
  }
  if (type != "Split") return std::unexpected("unsupported pre_tokenizer: " + type);
  if (node.value("invert", false)) return std::unexpected("unsupported Split invert");
  const std::string behavior = node.value("behavior", std::string{});
  if (behavior == "Isolated") {
    pre->behavior = PreTokenizer::Behavior::isolated;
  } else if (behavior == "Removed") {
    pre->behavior = PreTokenizer::Behavior::removed;
  } else if (behavior == "MergedWithPrevious") {
    pre->behavior = PreTokenizer::Behavior::merged_with_previous;
  } else if (behavior == "MergedWithNext") {
    pre->behavior = PreTokenizer::Behavior::merged_with_next;
  } else {
    return std::unexpected("unsupported Split behavior: " + behavior);
  }
  auto pattern = node.find("pattern");
  std::string source;
  if (pattern != node.end() && pattern->is_object() && pattern->contains("Regex") && (*pattern)["Regex"].is_string()) {
    source = (*pattern)["Regex"].get<std::string>();
  } else if (pattern != node.end() && pattern->is_object() && pattern->contains("String") &&
             (*pattern)["String"].is_string()) {
    // A literal: every character escaped.
    for (const char c : (*pattern)["String"].get<std::string>()) {
      if (static_cast<unsigned char>(c) < 0x80 && !std::isalnum(static_cast<unsigned char>(c))) source += '\\';
      source += c;
    }
  } else {
    return std::unexpected("Split pattern missing");
  }
  if (source.empty() || !text::is_valid_utf8(source)) return std::unexpected("Split pattern is empty or not UTF-8");
  static const int onig_ready = [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    return onig_initialize(encodings, 1);
  }();
  if (onig_ready != ONIG_NORMAL) return std::unexpected("regular expressions unavailable");
  OnigRegex regex = nullptr;
  OnigErrorInfo info{};
  const auto* src = reinterpret_cast<const OnigUChar*>(source.data());
  const int rc = onig_new(&regex, src, src + source.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                          ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    std::array<OnigUChar, ONIG_MAX_ERROR_MESSAGE_LEN> message{};
    onig_error_code_to_str(message.data(), rc, &info);
    return std::unexpected("Split pattern does not compile: " + std::string(reinterpret_cast<char*>(message.data())));
  }
  pre->regex = std::shared_ptr<OnigRegexType>(regex, [](OnigRegexType* r) { onig_free(r); });
  return pre;
}

std::expected<void, std::string> Tokenizer::read_bpe(const nlohmann::json& model) {
  bpe_ = true;
  if (model.value("byte_fallback", false)) return std::unexpected("unsupported BPE byte_fallback");
  for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    auto it = model.find(key);
    if (it != model.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty())) {
      return std::unexpected(std::string("unsupported BPE ") + key);
    }
  }
  fuse_unk_ = model.value("fuse_unk", false);
  auto vocab = model.find("vocab");
  if (vocab == model.end() || !vocab->is_object() || vocab->empty()) return std::unexpected("BPE vocab missing");
  for (const auto& [piece, id] : vocab->items()) {
    if (!id.is_number_integer() || id.get<std::int64_t>() < 0) {
      return std::unexpected("BPE vocab id of \"" + piece + "\" is not a non-negative integer");
    }
    pieces_.try_emplace(piece, Piece{id.get<std::int64_t>(), 0.0});
    scores_.push_back(0.0);
  }
  auto merges = model.find("merges");
  if (merges != model.end() && !merges->is_array()) return std::unexpected("BPE merges are not a list");
  std::size_t rank = 0;
  for (const auto& m : merges != model.end() ? *merges : nlohmann::json::array()) {
    std::pair<std::string, std::string> pair;
    if (m.is_string()) {
      const auto text = m.get<std::string>();
      const auto space = text.find(' ');
      if (space == std::string::npos || space == 0 || space + 1 >= text.size()) {
        return std::unexpected("BPE merge " + std::to_string(rank) + " is not two pieces");
      }
      pair = {text.substr(0, space), text.substr(space + 1)};
    } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
      pair = {m[0].get<std::string>(), m[1].get<std::string>()};
    } else {
      return std::unexpected("BPE merge " + std::to_string(rank) + " is not two pieces");
    }
    merges_.try_emplace(std::move(pair), rank++);
  }
  unk_id_ = -1;
  if (auto unk = model.find("unk_token"); unk != model.end() && unk->is_string()) {
    auto it = pieces_.find(unk->get<std::string>());
    if (it == pieces_.end()) return std::unexpected("BPE unk_token is not in the vocab");
    unk_id_ = it->second.id;
  }
  return {};
}

void Tokenizer::encode_bpe_word(const Word& w, std::vector<Token>& out) const {
  struct Symbol {
    std::size_t from;
    std::size_t to;  // byte range in w.text
  };
  std::vector<Symbol> symbols;
  for (std::size_t i = 0; i < w.text.size(); i += tok_char_length(w.text, i)) {
    symbols.push_back(Symbol{i, i + tok_char_length(w.text, i)});
  }
  auto piece = [&](const Symbol& s) { return w.text.substr(s.from, s.to - s.from); };
  // Repeatedly merge the leftmost adjacent pair of the lowest rank.
  while (symbols.size() > 1) {
    std::size_t best = symbols.size();
    std::size_t best_rank = 0;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      auto it = merges_.find({piece(symbols[i]), piece(symbols[i + 1])});
      if (it != merges_.end() && (best == symbols.size() || it->second < best_rank)) {
        best = i;
        best_rank = it->second;
      }
    }
    if (best == symbols.size()) break;
    symbols[best].to = symbols[best + 1].to;
    symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  for (const auto& s : symbols) {
    const Token tok{0, w.begins[s.from], w.ends[s.to - 1]};
    auto it = pieces_.find(piece(s));
    if (it != pieces_.end()) {
      out.push_back(Token{it->second.id, tok.begin, tok.end});
    } else if (unk_id_ >= 0) {
      if (fuse_unk_ && !out.empty() && out.back().id == unk_id_ && out.back().end == tok.begin) {
        out.back().end = tok.end;
      } else {
        out.push_back(Token{unk_id_, tok.begin, tok.end});
      }
    }
    // Without an unknown token an unknown piece is left out.
  }
}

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
    std::vector<const nlohmann::json*> steps{&*pre};
    if (tok_type_of(*pre) == "Sequence") {
      steps.clear();
      auto list = pre->find("pretokenizers");
      if (list == pre->end() || !list->is_array()) return std::unexpected("Sequence pre_tokenizer without a list");
      for (const auto& step : *list) steps.push_back(&step);
    }
    for (const auto* step : steps) {
      auto parsed = parse_pre_tokenizer(*step);
      if (!parsed) return std::unexpected(parsed.error());
      t.pre_tokenizers_.push_back(std::move(*parsed));
    }
  }

  auto model = doc.find("model");
  if (model == doc.end() || !model->is_object()) return std::unexpected("no model");
  const std::string type = tok_type_of(*model);
  if (type == "BPE") {
    if (auto read = t.read_bpe(*model); !read) return std::unexpected(read.error());
    return t;
  }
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

  std::vector<Word> words(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    words[0].append(text.substr(i, 1), i, i + 1);
  }
  for (const auto& step : pre_tokenizers_) {
    std::vector<Word> next;
    for (const auto& w : words) {
      for (auto& piece : step->apply(w)) next.push_back(std::move(piece));
    }
    words = std::move(next);
  }
  for (const auto& w : words) {
    if (w.text.empty()) continue;
    if (bpe_) {
      encode_bpe_word(w, out);
    } else {
      encode_word(w, out);
    }
  }
  return out;
}

void Tokenizer::encode_word(const Word& w, std::vector<Token>& out) const {
  const std::string_view word = w.text;
  const std::size_t n = word.size();
  auto src_begin = [&](std::size_t b) { return w.begins[b]; };
  auto src_end = [&](std::size_t b) { return w.ends[b]; };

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
