#include "engine/capi/pipeline_metrics.h"

#include <exception>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "engine/capi/telemetry.h"

namespace kavrel::capi {

namespace {

using json::Value;

Value text_or_null(std::optional<std::string_view> text) {
  return text ? Value(std::string(*text)) : Value();
}

// A measurement never fails towards the service that took it.
template <class Build>
void send(Build build) noexcept {
  try {
    emit_telemetry(build());
  } catch (const std::exception& e) {
    log::debug("pipeline metric not sent: {}", e.what());
  } catch (...) {
  }
}

}  // namespace

HostPipelineMetrics::HostPipelineMetrics(Clock now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

void HostPipelineMetrics::speech(std::uint32_t stream_id, std::uint32_t speech_ms) noexcept {
  send([&] { return Value{{"kind", "speech"}, {"stream_id", stream_id}, {"speech_duration_ms", speech_ms}}; });
}

void HostPipelineMetrics::asr_final(std::string_view utterance_id, std::uint64_t asr_ms,
                                    std::uint32_t endpoint_ms) noexcept {
  send([&] {
    return Value{{"kind", "asr_final"}, {"utterance_id", std::string(utterance_id)}, {"asr_ms", asr_ms},
                 {"endpoint_ms", endpoint_ms}};
  });
}

void HostPipelineMetrics::final_emitted(std::string_view utterance_id) noexcept {
  send([&] { return Value{{"kind", "final_emitted"}, {"utterance_id", std::string(utterance_id)}}; });
}

void HostPipelineMetrics::mt(host::MtEngine engine, std::uint64_t rtt_ms,
                             std::optional<std::uint32_t> server_ms) noexcept {
  send([&] {
    return Value{{"kind", "mt"},
                 {"engine", engine == host::MtEngine::Cloud ? "cloud" : "local"},
                 {"rtt_ms", rtt_ms},
                 {"server_ms", server_ms ? Value(*server_ms) : Value()}};
  });
}

void HostPipelineMetrics::trigger_to_mt(std::chrono::steady_clock::time_point trigger) noexcept {
  send([&] {
    const auto now = now_();
    const std::uint64_t elapsed =
        trigger > now ? 0 : static_cast<std::uint64_t>(
                                std::chrono::duration_cast<std::chrono::milliseconds>(now - trigger).count());
    return Value{{"kind", "trigger_to_mt"}, {"elapsed_ms", elapsed}};
  });
}

void HostPipelineMetrics::translation(std::uint32_t stream_id, std::optional<std::string_view> processing_mode,
                                      std::optional<std::string_view> domain_used) noexcept {
  send([&] {
    return Value{{"kind", "translation"},
                 {"stream_id", stream_id},
                 {"processing_mode", text_or_null(processing_mode)},
                 {"domain_used", text_or_null(domain_used)}};
  });
}

void HostPipelineMetrics::cloud_assist(std::uint32_t speech_ms, std::uint64_t decode_ms) noexcept {
  send([&] { return Value{{"kind", "cloud_assist"}, {"speech_ms", speech_ms}, {"decode_ms", decode_ms}}; });
}

void HostPipelineMetrics::voice_out(std::uint64_t synth_ms) noexcept {
  send([&] { return Value{{"kind", "voice_out"}, {"synth_ms", synth_ms}}; });
}

void HostPipelineMetrics::voice_out_with_audio(std::uint64_t synth_ms, std::uint64_t audio_ms) noexcept {
  send([&] { return Value{{"kind", "voice_out"}, {"synth_ms", synth_ms}, {"audio_ms", audio_ms}}; });
}

void install_pipeline_metrics() { host::pipeline_metrics::install(std::make_shared<HostPipelineMetrics>()); }

}  // namespace kavrel::capi
