/*
 * Turns one OCR translation result into a training sample, or refuses it. sample_for() runs the
 * cheap checks first, cuts sender prefixes from both texts while collecting the names, and then
 * searches what is left for those names. Only a result that passes gets an id and its metadata.
 */
#include "client/training_sample/ocr_sample.h"

#include <cmath>
#include <map>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/ocr/sender_prefix.h"
#include "core/text/uuid.h"
#include "core/text/white_space.h"

namespace kavrel::client::training_sample::ocr {

namespace {

constexpr std::size_t kMaxSourceChars = 512;

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é", two bytes long,
// counts as one. Limits based on it are in code points, not bytes.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0U) != 0x80U;
  return n;
}

std::string lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the system language; Turkish rules, for
  // example, would turn "I" into a dotless "ı".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

json::Value rounded3(float v) {
  const double r = std::round(static_cast<double>(v) * 1000.0) / 1000.0;
  // JSON has no NaN or infinity, so these become null. A finite 0.87654 comes out as 0.877.
  if (!std::isfinite(r)) return nullptr;
  return r;
}

}  // namespace

std::string strip_sender_prefixes(std::string_view text, std::vector<std::string>& names) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // The carriage return goes only when a newline follows it; one at the very end of the text
    // stays. Without prefixes, "a\r\nb\n" becomes "a\nb", as a final newline starts no further
    // line.
    if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
    if (auto prefix = kavrel::ocr::sender_prefix::redaction_prefix(line)) {
      names.insert(names.end(), prefix->names.begin(), prefix->names.end());
      line = text::trim_white_space(line.substr(prefix->end));
    }
    // A flag is used because `out` can still be empty after a blank first line, whose newline has
    // to be kept.
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
    start = next;
  }
  return out;
}

bool mentions_sender(std::string_view text, const std::vector<std::string>& names) {
  const std::string haystack = lower(text);
  for (const std::string& name : names) {
    const std::string_view trimmed = text::trim_white_space(name);
    // A single character would match almost any text, so such names are not searched for.
    if (char_count(trimmed) < 2) continue;
    // This matches substrings, not whole words: the name "Ann" also refuses a text with
    // "planning".
    if (haystack.find(lower(trimmed)) != std::string::npos) return true;
  }
  return false;
}

std::optional<ops::records::PendingSample> sample_for(const ops::records::OcrTranslateResult& result,
                                                      const std::optional<std::string>& processing_mode,
                                                      std::optional<std::uint64_t> mt_latency_ms, const RunFacts& run) {
  if (!processing_mode || processing_mode->empty()) return std::nullopt;
  if (result.translation_status != "ok") return std::nullopt;
  // Measured on the raw text, so sender prefixes count towards the limit.
  if (char_count(result.ocr_text) > kMaxSourceChars) return std::nullopt;
  std::vector<std::string> names;
  std::string source = strip_sender_prefixes(result.ocr_text, names);
  // Both calls fill the same list, so a name found only in the translation is also looked for in
  // the source.
  std::string translated = strip_sender_prefixes(result.translated_text, names);
  if (result.speaker) names.push_back(*result.speaker);
  // A text that was nothing but prefixes is empty by now and makes no sample.
  if (text::trim_white_space(source).empty() || text::trim_white_space(translated).empty()) return std::nullopt;
  if (mentions_sender(source, names) || mentions_sender(translated, names)) return std::nullopt;
  auto id = text::random_uuid_v4();
  if (!id) return std::nullopt;

  ops::records::PendingSample sample;
  sample.sample_id = std::move(*id);
  sample.source_text = std::move(source);
  sample.translated_text = std::move(translated);
  sample.source_lang = result.detected_language;
  sample.target_lang = result.target_language;
  sample.processing_mode = *processing_mode;
  sample.mt_latency_ms = mt_latency_ms;
  records::CollectionMetadata metadata;
  metadata.input_modality = "ocr";
  json::Value facts = json::Value::object();
  facts["avg_confidence"] = rounded3(result.avg_confidence);
  facts["engine"] = result.engine;
  facts["lines"] = result.lines.size();
  facts["mode"] = run.mode;
  facts["model_version"] = result.model_version;
  facts["ocr_session_id"] = run.session_id;
  facts["output"] = run.output;
  metadata.extra = std::map<std::string, json::Value>{{"ocr", std::move(facts)}};
  sample.collection_metadata = ops::records::SampleMetadata{std::move(metadata)};
  return sample;
}

}  // namespace kavrel::client::training_sample::ocr
