#include "engine/tts/voice_out/voice_out_queue.h"
#include "core/contract/events.h"

#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "core/text/white_space.h"
#include "engine/tts/requests/engine_synth.h"
#include "engine/tts/synthesis/synthesis_cancel.h"
#include "engine/tts/service/tts_service.h"
#include "engine/tts/voice_out/voice_out_speaker.h"

namespace kavrel::tts::voice_out {

namespace {

std::string base_of(std::string_view language) { return std::string(synth::language_base(language)); }

}  // namespace

std::atomic<std::uint64_t>& voice_out_epoch() noexcept { return cosy::cancel::synthesis_epoch(); }

void enqueue_text(const TtsService& service, std::string_view text, std::string_view language) {
  // split_sentences answers the whole trimmed text when it has fewer than two sentences.
  for (const std::string& sentence : split_sentences(text)) enqueue_segment(service, sentence, language, false);
}

void enqueue_segment(const TtsService& service, std::string_view text, std::string_view language, bool requested) {
  TtsSharedState& shared = service.state();
  if (!shared.enabled.load() || shared.host_plays.load()) return;
  const std::string_view trimmed = text::trim_white_space(text);
  if (trimmed.empty()) return;
  TtsCounters& counters = shared.counters;
  if (!speaks_language(language)) {
    counters.skipped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!requested) counters.queued_segments.fetch_add(1, std::memory_order_relaxed);
  auto sent = service.try_send_why(command::Speak{std::string(trimmed), base_of(language),
                                                  voice_out_epoch().load(std::memory_order_acquire), requested});
  if (sent) return;
  if (!requested) service::take_queued(shared);
  if (sent.error().kind == runtime::SendErrorKind::Full) {
    counters.skipped.fetch_add(1, std::memory_order_relaxed);
    log::warn("[TTS] voice-out queue full, dropping a segment");
  } else {
    log::warn("[TTS] voice-out worker gone, dropping a segment");
  }
}

void prerender(const TtsService& service, std::string_view text, std::string_view language, bool gpu_memory_tight) {
  TtsSharedState& shared = service.state();
  if (!shared.enabled.load()) return;
  const std::string_view trimmed = text::trim_white_space(text);
  if (trimmed.empty() || !speaks_language(language) || gpu_memory_tight) return;
  (void)service.send(
      command::PreRender{std::string(trimmed), base_of(language), voice_out_epoch().load(std::memory_order_acquire)});
}

void flush_speech(const TtsService& service) {
  voice_out_epoch().fetch_add(1, std::memory_order_acq_rel);
  service.cancel_all();
  (void)service.send(command::Stop{});
}

void nudge(const TtsService& service) {
  TtsSharedState& shared = service.state();
  const bool wanted =
      shared.enabled.load() || (shared.prewarm_on_speech.load() && shared.residency.load() != 0 /* off */);
  if (wanted) (void)service.send(command::Prewarm{});
}

void notice_no_cable(TtsSharedState& shared) {
  if (shared.no_cable_notified.exchange(true)) return;
  log::warn("[TTS] no Kavrel microphone: translated speech is not reaching teammates (sidetone unaffected)");
  service::emit_event(shared, ::kavrel::events::kVoiceOutNoCable, json::Value::object());
}

std::expected<std::unique_ptr<VoiceOutSink>, SinkOpenError> open_output(platform::audio::Host& host,
                                                                        const std::optional<std::string>& name) {
  auto opened = build_output(host, name, false);
  if (opened || !name || opened.error().kind != SinkOpenError::Kind::NotFound) return opened;
  log::warn("[TTS] output '{}' is not present; using the default output", *name);
  return build_output(host, std::nullopt, false);
}

void follow_user_output(platform::audio::Host& host, std::unique_ptr<VoiceOutSink>& stream,
                        const std::optional<std::string>& user_output, std::string_view label) {
  if (!stream) return;
  std::optional<std::string> target;
  if (user_output) {
    if (auto outputs = host.output_devices()) {
      for (const auto& device : *outputs) {
        if (device && device->name() == *user_output) {
          target = *user_output;
          break;
        }
      }
    }
  }
  if (!target) {
    const std::shared_ptr<platform::audio::Device> fallback = host.default_output_device();
    if (!fallback) return;
    target = fallback->name();
  }
  if (*target == stream->device_name()) return;
  log::info("[TTS] {} follows the user's output: '{}' -> '{}'", label, stream->device_name(), *target);
  stream.reset();
}

}  // namespace kavrel::tts::voice_out
