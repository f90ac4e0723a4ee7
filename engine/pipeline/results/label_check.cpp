#include "engine/pipeline/results/label_check.h"

#include <mutex>
#include <utility>

#include "core/lang/language_codes.h"
#include "core/log/log.h"
#include "core/text/utf8.h"
#include "engine/pipeline/results/script_class.h"
#include "engine/zh_script/zh_script.h"

namespace kavrel::pipeline::results {
namespace {

// A label as the log line writes it: None, or Some("code").
std::string label_debug_form(const std::optional<std::string>& label) {
  if (!label) return "None";
  std::string out = "Some(\"";
  for (const char c : *label) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

}  // namespace

bool fits_script(std::string_view language, std::string_view text) {
  const auto expected = expected_scripts(language);
  if (!expected) return true;
  bool classified = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto decoded = text::decode_utf8_at(text, i);
    i += decoded ? decoded->length : 1;
    if (!decoded) continue;
    const auto script = script_of_char(decoded->code_point);
    if (!script) continue;
    for (const Script wanted : *expected) {
      if (wanted == *script) return true;
    }
    classified = true;
  }
  return !classified;
}

std::optional<std::string> other_of_pair(std::span<const std::string> languages, std::string_view label) {
  if (languages.size() != 2) return std::nullopt;
  const auto subtag = lang::primary_subtag(label);
  if (!subtag) return std::nullopt;
  const auto is_label = [&](const std::string& entry) {
    const auto entry_subtag = lang::primary_subtag(entry);
    return entry_subtag && lang::codes_equal(*subtag, *entry_subtag);
  };
  if (is_label(languages[0])) return languages[1];
  if (is_label(languages[1])) return languages[0];
  return std::nullopt;
}

LabelVerdict check_label(const std::optional<std::string>& label, std::string_view text,
                         std::span<const std::string> languages) {
  if (!label || fits_script(*label, text)) return {};
  LabelVerdict verdict{.keep = false, .replacement = std::nullopt};
  const auto other = other_of_pair(languages, *label);
  if (other && fits_script(*other, text)) {
    if (const auto subtag = lang::primary_subtag(*other)) verdict.replacement = std::string(*subtag);
  }
  return verdict;
}

void RecognitionLanguages::replace(std::vector<std::string> languages) {
  std::unique_lock lock(m_);
  languages_ = std::move(languages);
}

std::vector<std::string> RecognitionLanguages::get() const {
  std::shared_lock lock(m_);
  return languages_;
}

LabelVerdict RecognitionLanguages::check(const std::optional<std::string>& label, std::string_view text) const {
  std::shared_lock lock(m_);
  return check_label(label, text, languages_);
}

void repair_label(LabelledResult result, const RecognitionLanguages& languages,
                  zh_script::LazyConverter& to_simplified) {
  if (result.label) {
    const std::string& tested = result.text.empty() && result.gated_text ? *result.gated_text : result.text;
    LabelVerdict verdict = languages.check(result.label, tested);
    if (!verdict.keep) {
      KLOG_INFO("[LID] stream {} label {} does not fit the text's script; routing as {}", result.stream,
                label_debug_form(result.label), label_debug_form(verdict.replacement));
      result.label = std::move(verdict.replacement);
    }
  }
  if (!result.label || !lang::script_of_code(*result.label)) return;
  result.text = zh_script::convert_han(std::move(result.text), to_simplified);
  if (result.gated_text) *result.gated_text = zh_script::convert_han(std::move(*result.gated_text), to_simplified);
}

}  // namespace kavrel::pipeline::results
