/*
 * Turns the audio router's messages into the result loop's own message type and feeds them to the
 * loop one at a time. The receive loop waits on the channel, checks the stop flag, converts the
 * message and awaits its handling before it receives the next, so results are handled in arrival
 * order. The conversion takes its argument by value because it moves the audio buffers and token
 * timing out of it.
 */
#include "engine/pipeline/loop/router_input.h"

#include <chrono>
#include <utility>

namespace kavrel::pipeline::loop {

AsrStreamMessage from_router(pipeline::intake::AsrStreamMessage message) {
  AsrStreamMessage out;
  out.kind = message.kind;
  out.stream = message.stream;
  out.is_final = message.result.is_final;
  out.text = message.result.text;
  out.gated_text = message.gated_text;
  out.trigger = message.trigger;
  out.created = std::chrono::duration_cast<std::chrono::milliseconds>(message.at.time_since_epoch());
  out.confidence = message.result.confidence.value_or(0.0F);
  out.confidence_measured = message.result.confidence.has_value();
  out.recogniser_kind = static_cast<std::uint8_t>(message.result.model);
  out.confidence_threshold = message.result.confidence_threshold;
  out.detected_language = message.result.language;
  out.recognizer_language = message.result.recognizer_language;
  out.speech_ms = message.result.speech_ms;
  out.one_breath = message.result.one_breath;
  out.waits_for_recognizer = message.result.waits_for_recognizer;
  out.silence_ms = message.result.silence_ms;
  // The recogniser counts from the utterance's first audio; the loop from its
  // end (the speech and the silence that closed it).
  const std::uint64_t spoken = std::uint64_t{out.speech_ms} + out.silence_ms;
  // Both values are unsigned, so the comparison keeps a short latency from wrapping. With 900 ms
  // of speech and 400 ms of silence, a latency of 1500 gives 200 and one of 1200 gives 0.
  out.latency_ms = message.result.latency_ms > spoken ? message.result.latency_ms - spoken : 0;
  out.decode_ms = message.result.decode_ms;
  out.audio_upload_id = message.clip_id;
  out.selection_reason = message.clip_reason;
  out.game_lane = message.lane_kind == 2;
  out.npc_check = message.npc_check;
  out.analysis_audio = std::move(message.analysis_audio);
  // A gated or collected final's audio travels as its clip, any other final's as its own.
  if (auto& clip = message.clip_audio ? message.clip_audio : message.result.audio; clip && !clip->empty())
    out.utterance_audio = std::make_shared<const std::vector<float>>(std::move(*clip));
  if (auto& timing = message.result.token_times)
    out.token_timing = TokenTiming{std::move(timing->tokens), std::move(timing->times)};
  return out;
}

boost::asio::awaitable<void> run_from_router(ResultLoop& loop, pipeline::intake::ResultReceiver results,
                                             std::shared_ptr<const std::atomic<bool>> stopped) {
  for (;;) {
    auto next = co_await results.recv();
    if (!next) break;
    // Tested after the wait, so a message that arrives once the flag is up is not handled. A null
    // flag means the run ends only with the channel.
    if (stopped && stopped->load(std::memory_order_acquire)) {
      loop.end();
      // Receiving goes on after the stop so the channel is drained. end() therefore runs once per
      // drained message and again after the loop, and has to bear repeated calls.
      continue;
    }
    AsrStreamMessage message = from_router(std::move(*next));
    co_await loop.handle_checked(std::move(message));
  }
  loop.end();
}

}  // namespace kavrel::pipeline::loop
