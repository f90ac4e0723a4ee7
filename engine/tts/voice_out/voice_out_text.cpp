// Cutting a text into the sentences and pieces synthesis speaks one at a time.
#include <string>
#include <string_view>
#include <vector>

#include "core/text/utf8.h"
#include "core/text/white_space.h"
#include "engine/tts/requests/engine_synth.h"
#include "engine/tts/requests/speech_request.h"

namespace kavrel::tts::voice_out {

namespace {

constexpr float kMaxPieceWeight = 36.0F;

bool is_terminator(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

bool is_closer(char32_t c) {
  return c == U'"' || c == U')' || c == U'\u201D' || c == U'\u300D' || c == U'\u300F' || c == U'\uFF09';
}

bool is_clause_mark(char32_t c) {
  return c == U'\n' || c == U',' || c == U':' || c == U';' || c == U'\uFF0C' || c == U'\uFF1A' || c == U'\uFF1B' ||
         c == U'\u3001' || c == U'\u2013' || c == U'\u2014' || c == U'\u2026';
}

float weight(std::string_view text) { return cosy::request::synth::speech_weight(text); }

std::string trimmed(std::string_view text) { return std::string(text::trim_white_space(text)); }

// Packs `parts` in order into groups of weight at most 36 (a part heavier than that stands alone).
std::vector<std::string> pack(const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  std::string current;
  float current_weight = 0;
  for (const std::string& part : parts) {
    const float w = weight(part);
    if (!current.empty() && current_weight + w > kMaxPieceWeight) {
      out.push_back(std::move(current));
      current.clear();
      current_weight = 0;
    }
    current += part;
    current_weight += w;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// The tokens of a heavy clause: cut after every white space when it has any, else single characters.
std::vector<std::string> tokens_of(std::string_view clause) {
  const std::u32string scalars = text::scalars_of(clause);
  bool spaced = false;
  for (char32_t c : scalars) spaced = spaced || text::is_white_space(c);
  std::vector<std::string> tokens;
  std::u32string token;
  for (char32_t c : scalars) {
    token += c;
    if (!spaced || text::is_white_space(c)) {
      tokens.push_back(text::utf8_of(token));
      token.clear();
    }
  }
  if (!token.empty()) tokens.push_back(text::utf8_of(token));
  return tokens;
}

}  // namespace

std::vector<std::string> split_long(std::string_view sentence) {
  if (weight(sentence) <= kMaxPieceWeight) {
    std::string piece = trimmed(sentence);
    if (piece.empty()) return {};
    return {std::move(piece)};
  }
  std::vector<std::string> clauses;
  std::u32string clause;
  for (char32_t c : text::scalars_of(sentence)) {
    clause += c;
    if (is_clause_mark(c)) {
      clauses.push_back(text::utf8_of(clause));
      clause.clear();
    }
  }
  if (!clause.empty()) clauses.push_back(text::utf8_of(clause));

  std::vector<std::string> units;
  for (const std::string& c : clauses) {
    if (weight(c) <= kMaxPieceWeight) {
      units.push_back(c);
    } else {
      for (std::string& unit : pack(tokens_of(c))) units.push_back(std::move(unit));
    }
  }
  std::vector<std::string> pieces = pack(units);
  if (pieces.size() >= 2 && text::scalar_count(text::trim_white_space(pieces.back())) <= 5) {
    pieces[pieces.size() - 2] += pieces.back();
    pieces.pop_back();
  }
  std::vector<std::string> out;
  for (const std::string& piece : pieces) {
    std::string t = trimmed(piece);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> split_sentences(std::string_view text) {
  const std::string whole = trimmed(text);
  if (text::scalar_count(whole) < 16) return {whole};
  const std::u32string scalars = text::scalars_of(whole);
  std::vector<std::string> result;
  std::u32string buffer;
  const auto append_pieces = [&result](std::string_view sentence) {
    for (std::string& piece : split_long(sentence)) result.push_back(std::move(piece));
  };
  for (std::size_t i = 0; i < scalars.size(); ++i) {
    buffer += scalars[i];
    if (!is_terminator(scalars[i])) continue;
    while (i + 1 < scalars.size() && is_closer(scalars[i + 1])) buffer += scalars[++i];
    const std::string sentence = trimmed(text::utf8_of(buffer));
    if (text::scalar_count(sentence) < 6) continue;  // a short sentence is carried into the next
    append_pieces(sentence);
    buffer.clear();
  }
  const std::string rest = trimmed(text::utf8_of(buffer));
  if (!rest.empty()) {
    if (text::scalar_count(rest) < 6) {
      if (result.empty()) {
        result.push_back(rest);
      } else {
        result.back() += rest;
      }
    } else {
      append_pieces(rest);
    }
  }
  if (result.size() < 2) return {whole};
  return result;
}

}  // namespace kavrel::tts::voice_out
