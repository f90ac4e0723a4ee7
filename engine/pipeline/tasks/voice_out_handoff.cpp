/*
 * Decides whether a translated segment is spoken and passes it on, ending silently at the first
 * condition that fails. A registered binding takes over completely: once it is present, the
 * voice-out state is not consulted, even when the binding declines. Both routes share
 * check_segment for the language test, but a mismatch is recorded only on the route without a
 * binding.
 */
#include "engine/pipeline/tasks/voice_out_handoff.h"

#include <utility>

#include "core/lang/language_codes.h"
#include "core/text/white_space.h"
#include "engine/host/time_source.h"

namespace kavrel::pipeline::tasks {

void MismatchRecord::record(SegmentCheck check, std::chrono::milliseconds at) {
  std::lock_guard lock(lock_);
  last_ = Seen{std::move(check), at};
}

std::optional<MismatchRecord::Seen> MismatchRecord::last() const {
  std::lock_guard lock(lock_);
  // Returns a copy made under the lock, so the caller's value stays intact when a later record()
  // overwrites the entry.
  return last_;
}

MismatchRecord& mismatch_record() {
  static MismatchRecord record;
  return record;
}

SegmentCheck check_segment(const std::optional<std::string>& voice_out_language, std::string_view text,
                           std::string_view language) {
  if (text::is_blank(text)) return SegmentCheck{SegmentCheck::Kind::Silent, {}, {}};
  // For example, "en-US" and "EN" share "en" and give Speak, while "de" and "en" give Mismatch.
  const bool speaks = !voice_out_language || lang::same_primary_subtag(*voice_out_language, language);
  return SegmentCheck{speaks ? SegmentCheck::Kind::Speak : SegmentCheck::Kind::Mismatch, std::string(text),
                      std::string(language)};
}

void voice_out_handoff(const VoiceOutPorts& ports, std::uint32_t stream, std::string_view utterance_id,
                       std::uint32_t segment, std::string_view translated, std::string_view language) {
  if (stream != 0) return;
  const auto now = [&] { return (ports.time ? ports.time : host::system_time())->monotonic(); };

  if (ports.binding) {
    std::optional<std::string> target = ports.binding->voice_out_language();
    if (!target) return;
    if (!ports.binding->speaks_segment(utterance_id, segment)) return;
    // An empty target makes check_segment accept the translation's own language.
    if (*target == "follow") target.reset();
    SegmentCheck check = check_segment(target, translated, language);
    if (check.kind != SegmentCheck::Kind::Speak) return;
    ports.binding->send(SpeakRequest{std::move(check.text), std::move(check.language), std::string(utterance_id),
                                     segment, ports.binding->state_value(), now()});
    return;
  }

  if (!ports.state) return;
  std::optional<std::string> target;
  {
    // The lock covers only the copy, so checking and enqueueing run without it; disabling voice
    // out afterwards does not hold back this segment.
    std::lock_guard lock(ports.state->lock);
    if (!ports.state->enabled) return;
    target = ports.state->target_language;
  }
  SegmentCheck check = check_segment(target, translated, language);
  switch (check.kind) {
    case SegmentCheck::Kind::Speak: {
      ResultContext fallback;
      (ports.speech ? *ports.speech : fallback).enqueue_final(check.text, check.language);
      return;
    }
    case SegmentCheck::Kind::Mismatch:
      (ports.mismatches != nullptr ? *ports.mismatches : mismatch_record()).record(std::move(check), now());
      return;
    case SegmentCheck::Kind::Silent:
      return;
  }
}

}  // namespace kavrel::pipeline::tasks
