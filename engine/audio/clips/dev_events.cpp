#include "engine/audio/clips/dev_events.h"

#include <string_view>
#include <type_traits>

#include "core/json/detail/text_sink.h"

namespace kavrel::audio::dev_recorder {

namespace {

using json::detail::TextSink;

class Line {
 public:
  Line() { sink_.text().reserve(128); }
  void text(std::string_view key, std::string_view v) {
    comma(key);
    sink_.string(v);
  }
  void flag(std::string_view key, bool v) {
    comma(key);
    sink_.boolean(v);
  }
  void u64(std::string_view key, std::uint64_t v) {
    comma(key);
    sink_.u64(v);
  }
  void f32(std::string_view key, float v) {  // non-finite as null
    comma(key);
    sink_.f32(v);
  }
  void f32_or_null(std::string_view key, const std::optional<float>& v) {
    comma(key);
    if (v) {
      sink_.f32(*v);
    } else {
      sink_.null();
    }
  }
  template <class U>
  void u64_if(std::string_view key, const std::optional<U>& v) {
    if (v) u64(key, *v);
  }
  std::optional<std::string> finish() {
    sink_.put('}');
    sink_.put('\n');
    if (sink_.failed()) return std::nullopt;
    return std::move(sink_.text());
  }

 private:
  void comma(std::string_view key) {
    sink_.put(first_ ? '{' : ',');
    first_ = false;
    sink_.key(key);
  }
  TextSink sink_;
  bool first_ = true;
};

void fields(Line& l, const VadEvent& e) {
  l.text("type", "vad");
  l.text("stream", e.stream);
  l.flag("is_speech", e.is_speech);
  l.f32("probability", e.probability);
}
void fields(Line& l, const AsrPartialEvent& e) {
  l.text("type", "asr_partial");
  l.text("stream", e.stream);
  l.text("text", e.text);
  l.f32_or_null("confidence", e.confidence);
}
void fields(Line& l, const AsrFinalEvent& e) {
  l.text("type", "asr_final");
  l.text("stream", e.stream);
  l.text("text", e.text);
  l.f32_or_null("confidence", e.confidence);
  l.u64("latency_ms", e.latency_ms);
  if (e.model) l.text("model", *e.model);
}
void fields(Line& l, const NpcCheckEvent& e) {
  l.text("type", "npc_check");
  l.text("stream", e.stream);
  l.flag("is_npc", e.is_npc);
  l.f32("confidence", e.confidence);
  l.u64("latency_ms", e.latency_ms);
}
void fields(Line& l, const MtResultEvent& e) {
  l.text("type", "mt_result");
  l.text("stream", e.stream);
  l.text("source", e.source);
  l.text("translated", e.translated);
  l.u64("latency_ms", e.latency_ms);
}
void fields(Line& l, const StalePartialFilteredEvent& e) {
  l.text("type", "stale_partial_filtered");
  l.text("stream", e.stream);
  l.text("text", e.text);
  l.text("reason", e.reason);
}
void fields(Line& l, const AsrTriggerEvent& e) {
  l.text("type", "asr_trigger");
  l.text("stream", e.stream);
  l.text("trigger", e.trigger);
  l.u64("speech_duration_ms", e.speech_duration_ms);
  l.u64("silence_duration_ms", e.silence_duration_ms);
}
void fields(Line& l, const MtSkippedEvent& e) {
  l.text("type", "mt_skipped");
  l.text("stream", e.stream);
  l.text("reason", e.reason);
}
void fields(Line& l, const NpcCachedSkipEvent& e) {
  l.text("type", "npc_cached_skip");
  l.text("stream", e.stream);
  l.text("text", e.text);
}
void fields(Line& l, const ShortFinalFilteredEvent& e) {
  l.text("type", "short_final_filtered");
  l.text("stream", e.stream);
  l.text("text", e.text);
  l.f32("confidence", e.confidence);
}
void fields(Line& l, const MtLiveTailEvent& e) {
  l.text("type", "mt_live_tail");
  l.text("stream", e.stream);
  l.text("phase", e.phase);
  l.u64("seg_id", e.seg_id);
  l.u64_if("chars", e.chars);
  l.u64_if("gap_ms", e.gap_ms);
  l.u64_if("latency_ms", e.latency_ms);
}

}  // namespace

std::optional<std::string> event_line(const DevEvent& event, std::uint64_t t_ms) {
  Line line;
  line.u64("t_ms", t_ms);
  std::visit([&](const auto& e) { fields(line, e); }, event);
  return line.finish();
}

}  // namespace kavrel::audio::dev_recorder
