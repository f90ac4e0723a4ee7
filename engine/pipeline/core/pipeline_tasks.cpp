/*
 * Runs the coroutines that keep a started pipeline going and decides from the shared stop flag
 * whether their return was a shutdown or a failure. The router task drives the audio ticks, the
 * result task builds and drains the result loop, and emit_segments_in_order awaits translation
 * tasks one by one before handing each message to the emitter. Both long-running tasks test the
 * flag once their awaited call has returned, so a stop must raise it before it makes them return,
 * or a normal end is logged as unexpected. send_profile_flush puts a profile switch's leftover
 * utterances on a result channel.
 */
#include "engine/pipeline/core/pipeline_tasks.h"
#include "engine/pipeline/stream_labels.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/contract/system_notice.h"
#include "core/log/log.h"
#include "engine/pipeline/emit/result_emitter.h"
#include "engine/pipeline/loop/router_input.h"

namespace kavrel::pipeline {

namespace {

// A null flag counts as not raised. The acquire load makes whatever was written before a release
// store of the flag visible to the caller.
bool stop_raised(const StopFlag& stopped) { return stopped && stopped->load(std::memory_order_acquire); }

// An empty function falls back to the system clock, in milliseconds since its epoch.
std::uint64_t wall_now(const std::function<std::uint64_t()>& wall_ms) {
  if (wall_ms) return wall_ms();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void notify_unexpected_end(const std::shared_ptr<host::EventSink>& host, std::string_view message,
                           const std::function<std::uint64_t()>& wall_ms) {
  if (host) host::emit(*host, events::kSystemNotification, pipeline_error_notice(message, wall_now(wall_ms)));
}

}  // namespace

// The flag is read again for each event, so the gate closes as soon as the flag is seen raised.
// inner_ is dereferenced without a check, so the gate must be built around a real sink.
void StopGatedSink::emit(std::string_view name, const json::Value& payload) {
  if (stop_raised(stopped_)) return;
  inner_->emit(name, payload);
}

json::Value pipeline_error_notice(std::string_view message, std::uint64_t timestamp_ms) {
  return system_notice::payload({
      .id = "pipeline-error",
      .timestamp = timestamp_ms,
      .type = system_notice::Type::Error,
      .message = std::string(message),
      .detail = "pipeline_error_detail",
  });
}

boost::asio::awaitable<void> run_router_task(runtime::Runtime& rt, RouterTaskInputs in, TaskMode mode) {
  co_await pipeline::intake::router::run_tick_task(rt, in.router, std::chrono::milliseconds(pipeline::intake::kTickMs),
                                        in.now ? in.now : pipeline::intake::PipelineAudioRouter::Now(pipeline::intake::RouterClock::now),
                                        in.sleep_until);
  if (stop_raised(in.stopped)) co_return;
  if (mode == TaskMode::HostFed) {
    KLOG_ERROR("[PCM] Router task exited unexpectedly");
    co_return;
  }
  KLOG_ERROR("[ROUTER] Audio router task exited unexpectedly");
  notify_unexpected_end(in.host, "pipeline_audio_error", in.wall_ms);
}

boost::asio::awaitable<void> run_result_task(ResultTaskInputs in, TaskMode mode) {
  const bool host_fed = mode == TaskMode::HostFed;
  KLOG_INFO("{}", host_fed ? "[PCM] ASR processing task started" : "[ASR-MT] ASR result processing task started");
  {
    // The inner scope destroys the loop before the flag is tested and the end is logged, so
    // whatever the loop releases on destruction is released by then.
    loop::ResultLoop loop(std::move(in.loop));
    co_await loop::run_from_router(loop, std::move(in.results), in.stopped);
  }
  if (stop_raised(in.stopped)) {
    if (!host_fed) KLOG_INFO("[ASR-MT] ASR result processing task stopped (normal shutdown)");
    co_return;
  }
  if (host_fed) {
    KLOG_ERROR("[PCM] ASR processing task exited unexpectedly");
    co_return;
  }
  KLOG_ERROR("[ASR-MT] ASR result processing task exited unexpectedly");
  notify_unexpected_end(in.host, "pipeline_processing_error", in.wall_ms);
}

boost::asio::awaitable<void> emit_segments_in_order(OrderedEmission in) {
  const char* source = in.stream == 0 ? "microphone" : "desktop";
  for (auto& segment : in.segments) {
    auto joined = co_await segment.task.async_join();
    // Two layers can fail: the outer result is the join itself, the inner one the translation.
    // Either way the segment is passed over and its error text is not emitted.
    if (!joined || !*joined) continue;
    // Tested after the wait because the flag may have been raised while the translation was still
    // running.
    if (stop_raised(in.stopped)) co_return;
    // Each segment starts from a fresh copy of the recorded message, so nothing set for one
    // carries into the next.
    TranslatedMessage message = in.recorded;
    message.id = segment_message_id(in.base_id, segment.number);
    message.original_text = std::move(segment.text);
    message.translated_text = std::move(**joined);
    message.source = source;
    message.timestamp = wall_now(in.wall_ms);
    emit_translation_result(in.host.get(), in.results.get(), std::move(message));
  }
}

std::vector<std::string> hotword_languages(std::string_view mic, std::string_view desktop) {
  std::vector<std::string> out;
  for (std::string_view language : {mic, desktop}) {
    // ("ja", "ja") gives one "ja", ("auto", "en") gives "en" alone, and ("auto", "auto") gives an
    // empty list.
    if (language == "auto" || std::ranges::find(out, language) != out.end()) continue;
    out.emplace_back(language);
  }
  return out;
}

void send_profile_flush(const pipeline::intake::ResultSender& sender, std::string_view profile, FlushedUtterances flushed,
                        const FlushRoute& route, pipeline::intake::RouterClock::time_point now) {
  // Indexed by stream number and set only when a final to show was accepted by the channel; the
  // marker loop below reads entries 1 and 2.
  std::array<bool, 3> sent{};
  for (auto& [stream, result] : flushed) {
    const std::optional<std::uint8_t> kind =
        route ? route(stream, result) : std::optional<std::uint8_t>(pipeline::intake::kMessageResult);
    if (!kind) continue;
    pipeline::intake::AsrStreamMessage message;
    message.kind = *kind;
    message.result.text = std::move(result.text);
    // The language the recognizer heard (or was built for) goes with the line, as with any final.
    message.result.language = std::move(result.language);
    message.result.recognizer_language = std::move(result.recognizer_language);
    message.result.audio = std::move(result.audio);
    message.result.is_final = true;
    message.result.end = pipeline::intake::EndReason::SentenceEnd;
    message.result.latency_ms = result.latency_ms;
    message.result.decode_ms = result.decode_ms;
    message.result.speech_ms = result.speech_ms;
    message.result.silence_ms = result.silence_ms;
    // An unmeasured score is left out, so the message keeps its default confidence instead of a
    // number nobody measured.
    if (result.confidence_measured) message.result.confidence = result.score;
    message.trigger = "profile_switch_flush";
    message.stream = stream;
    // The lane is the stream number capped at 2: streams 0, 1 and 2 keep theirs, and stream 5
    // would get 2.
    message.lane_kind = static_cast<std::uint8_t>(std::min<std::uint32_t>(stream, 2));
    message.at = now;
    if (!sender.try_send(std::move(message))) {
      KLOG_WARN("[PROFILE] Failed to emit flushed utterance while switching to '{}' (stream {})", profile, stream);
      continue;
    }
    // Record-only kinds do not count as sent. The size test comes first because at() would throw
    // for a stream of 3 or more.
    if (*kind == pipeline::intake::kMessageResult && stream < sent.size()) sent.at(stream) = true;
  }
  // Markers follow the flushed lines, so they cannot overtake a line's text. If stream 1 had a
  // final accepted and stream 2 only a record-only message, stream 2 alone gets a marker. The
  // marker carries no text.
  for (std::uint32_t stream : {1U, 2U}) {
    if (sent.at(stream)) continue;
    pipeline::intake::AsrStreamMessage marker;
    marker.result.is_final = true;
    marker.kind = pipeline::intake::kMessageResult;
    marker.stream = stream;
    marker.lane_kind = static_cast<std::uint8_t>(stream);
    marker.trigger = std::string(pipeline::intake::kFinalizeTrigger);
    marker.at = now;
    if (!sender.try_send(std::move(marker))) {
      KLOG_WARN("[PROFILE] Failed to inject finalize marker while switching to '{}' (stream {})", profile, stream);
    }
  }
}

}  // namespace kavrel::pipeline
