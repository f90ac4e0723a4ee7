#include "engine/pipeline/stream_labels.h"
#include "engine/pipeline/results/text_cleanup.h"

#include <chrono>
#include <utility>

#include "core/log/log.h"
#include "core/log/redacted.h"
#include "core/text/utf8.h"
#include "core/text/white_space.h"
#include "engine/pipeline/results/script_class.h"

namespace kavrel::pipeline::results {
namespace {

using namespace std::chrono_literals;

// How long after a final its text is compared with the stream's interims.
constexpr host::TimeSource::Duration kRepeatWindow = 200ms;

// The text without the white space at its start.
std::string_view cleanup_trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto decoded = text::decode_utf8_at(text, i);
    if (!decoded || !text::is_white_space(decoded->code_point)) break;
    i += decoded->length;
  }
  return text.substr(i);
}

// A letter or digit of a script that separates its words with spaces.
bool spaced_word_char(char32_t c) {
  if (c >= U'0' && c <= U'9') return true;
  const auto script = script_of_char(c);
  return script && *script != Script::Han && *script != Script::Kana && *script != Script::Thai;
}

// The final's text ends inside a word of the interim ("hi" before "high
// five"): the interim does not repeat the final, it only shares letters.
bool ends_mid_word(std::string_view final_text, std::string_view text) {
  std::size_t last = final_text.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(final_text[last]) & 0xC0) == 0x80) --last;
  const auto before = text::decode_utf8_at(final_text, last);
  const auto after = text::decode_utf8_at(text, final_text.size());
  return before && after && spaced_word_char(before->code_point) && spaced_word_char(after->code_point);
}


}  // namespace

TextCleanup::TextCleanup(std::shared_ptr<HotwordCorrector> corrector, std::shared_ptr<const host::TimeSource> time)
    : corrector_(std::move(corrector)), time_(std::move(time)) {
  if (corrector_) corrector_snapshot_ = corrector_->snapshot();
}

void TextCleanup::remember_final(std::uint32_t stream, std::string text) {
  last_final_.insert_or_assign(stream, LastFinal{std::move(text), time_->monotonic()});
}

CleanupOutcome TextCleanup::clean(ResultText result, StaleInterimSink* sink) {
  if (text::is_blank(result.text)) return CleanupOutcome::keep;
  correct(result);
  if (result.is_final) return CleanupOutcome::keep;
  return strip_repeat(result, sink);
}

CleanupOutcome TextCleanup::clean_held(std::uint32_t stream, std::string& text,
                                       const std::optional<std::string>& label) {
  ResultText held{stream, false, text, label, false};
  correct(held);
  const auto found = last_final_.find(stream);
  if (found == last_final_.end() || found->second.text.empty()) return CleanupOutcome::keep;
  if (time_->monotonic() - found->second.at >= kRepeatWindow) return CleanupOutcome::keep;
  const std::string& final_text = found->second.text;
  if (text == final_text) return CleanupOutcome::drop;
  // As for interims, a final that ends inside the text's first word is no repeat.
  if (!text.starts_with(final_text) || ends_mid_word(final_text, text)) return CleanupOutcome::keep;
  std::string rest(cleanup_trim_start(std::string_view(text).substr(final_text.size())));
  if (rest.empty()) return CleanupOutcome::drop;
  text = std::move(rest);
  return CleanupOutcome::keep;
}

void TextCleanup::correct(ResultText& result) {
  if (!corrector_) return;
  auto snapshot = corrector_->snapshot();
  if (snapshot != corrector_snapshot_) {
    corrector_->rebuild();
    corrector_snapshot_ = std::move(snapshot);
  }
  Corrected corrected = corrector_->apply(result.text, result.label ? std::string_view(*result.label) : "en");
  if (corrected.corrections > 0) result.text = std::move(corrected.text);
}

CleanupOutcome TextCleanup::strip_repeat(ResultText& result, StaleInterimSink* sink) {
  const auto found = last_final_.find(result.stream);
  if (found == last_final_.end()) return CleanupOutcome::keep;
  // A stored instant in the future (a clock that went backwards) counts as
  // recent, never as passed.
  const bool recent = time_->monotonic() - found->second.at < kRepeatWindow;
  const std::string& final_text = found->second.text;

  if (recent && !final_text.empty() && result.text.starts_with(final_text) &&
      !ends_mid_word(final_text, result.text)) {
    const std::string_view rest = cleanup_trim_start(std::string_view(result.text).substr(final_text.size()));
    const bool exact = result.text.size() == final_text.size();
    if (rest.empty()) {
      // Dropped: the last final stays, so a run of repeats is dropped in full.
      if (sink != nullptr) sink->stale_partial_filtered(lane_label(result.stream), result.text, exact ? "exact_match" : "prefix_stripped");
      return CleanupOutcome::drop;
    }
    std::string stripped(rest);
    KLOG_INFO("[PIPELINE] Stripping stale prefix from partial: '{}' -> '{}'", log::Redacted(result.text),
              log::Redacted(stripped));
    result.text = std::move(stripped);
  }

  if (!result.has_open_message || !recent) last_final_.erase(found);
  return CleanupOutcome::keep;
}

}  // namespace kavrel::pipeline::results
