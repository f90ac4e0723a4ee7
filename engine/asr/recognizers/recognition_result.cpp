/*
 * Turns the result JSON of a recognizer into text, a confidence and token details, with unusable
 * input showing up as absent values instead of errors. parse_result mends the bytes through
 * lossy_utf8 before parsing, while result_confidence parses them as they come; both then go
 * through parse_object and confidence_of, so they score an object alike.
 */
#include "engine/asr/recognizers/recognition_result.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace kavrel::asr {
namespace {

std::optional<nlohmann::json> parse_object(std::string_view json) {
  auto value = nlohmann::json::parse(json, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::optional<float> confidence_of(const nlohmann::json& object) {
  auto it = object.find("ys_probs");
  if (it == object.end()) it = object.find("ys_log_probs");
  if (it == object.end() || !it->is_array()) return std::nullopt;
  double sum = 0;
  std::size_t count = 0;
  for (const auto& v : *it) {
    if (!v.is_number()) continue;
    const double d = v.get<double>();
    if (!std::isfinite(d)) continue;
    sum += d;
    ++count;
  }
  if (count == 0) return std::nullopt;
  // The values are averaged as logarithms: -0.1 and -0.3 average to -0.2, and exp gives about
  // 0.82. A positive mean would exceed 1, hence the cap.
  return static_cast<float>(std::min(std::exp(sum / static_cast<double>(count)), 1.0));
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms of ASCII.
    bool ok = len > 0 && i + len <= s.size() && !(len == 2 && c < 0xC2);
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len >= 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // After 0xE0 a low second byte is overlong; after 0xED a high one encodes a surrogate.
      if (len == 3) ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
      if (len == 4) ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90) && c <= 0xF4;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Advancing by a single byte lets decoding resume at the next valid lead byte. A cut-off E4
      // B8 at the end therefore yields two replacement characters.
      ++i;
    }
  }
  return out;
}

std::optional<float> result_confidence(std::string_view json) {
  auto object = parse_object(json);
  if (!object) return std::nullopt;
  return confidence_of(*object);
}

ParsedResult parse_result(std::string_view json) {
  ParsedResult result{{}, std::numeric_limits<float>::quiet_NaN(), std::nullopt};
  // The library's JSON escapes only what JSON requires; bytes that are not
  // UTF-8 would make the parser refuse it, so mend them first.
  auto object = parse_object(lossy_utf8(json));
  if (!object) return result;
  if (auto it = object->find("text"); it != object->end() && it->is_string()) result.text = it->get<std::string>();
  result.confidence = confidence_of(*object).value_or(std::numeric_limits<float>::quiet_NaN());
  TokenDetails details;
  if (auto it = object->find("tokens"); it != object->end() && it->is_array()) {
    for (const auto& t : *it) {
      if (t.is_string()) details.tokens.push_back(t.get<std::string>());
    }
  }
  if (auto it = object->find("timestamps"); it != object->end() && it->is_array()) {
    for (const auto& t : *it) {
      if (t.is_number()) details.timestamps.push_back(t.get<float>());
    }
  }
  // Set for any JSON object, even one without either array. Elements of the wrong type are
  // skipped, so the two lists may differ in length.
  result.details = std::move(details);
  return result;
}

}  // namespace kavrel::asr
