#pragma once
// The long-running tasks of a started pipeline: the one that drives the audio
// router's tick loop and the one that runs the recognition result loop. Each
// holds shared copies of what it uses and the run's stop flag; when its main
// call returns, a raised flag marks a normal end, anything else an unexpected
// one, which is logged and, for a normal (not host-fed) start, reported to the
// host as a "system-notification". A task that ended unexpectedly is not
// restarted.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/join_handle.h"
#include "engine/asr/engine/stream_pipeline.h"
#include "engine/pipeline/intake/audio_router.h"
#include "engine/host/event_sink.h"
#include "engine/pipeline/loop/result_loop.h"
#include "engine/pipeline/translated_message.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::pipeline {
class ResultContext;
}

namespace kavrel::pipeline {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// A normal start reports an unexpected end to the host; a host-fed start
// (host-fed audio) only logs it.
enum class TaskMode : std::uint8_t { Normal, HostFed };

// Passes events on while the run's stop flag is down and drops them after:
// whatever a stopped run still has in flight emits nothing.
class StopGatedSink final : public host::EventSink {
 public:
  StopGatedSink(std::shared_ptr<host::EventSink> inner, StopFlag stopped)
      : inner_(std::move(inner)), stopped_(std::move(stopped)) {}
  void emit(std::string_view name, const json::Value& payload) override;
  std::shared_ptr<host::SynthesisHandle> synthesis_service() const override { return inner_->synthesis_service(); }

 private:
  std::shared_ptr<host::EventSink> inner_;
  StopFlag stopped_;
};

// The "system-notification" payload of an unexpected task end; `message` is its message key.
json::Value pipeline_error_notice(std::string_view message, std::uint64_t timestamp_ms);

struct RouterTaskInputs {
  std::shared_ptr<pipeline::intake::PipelineAudioRouter> router;
  StopFlag stopped;
  std::shared_ptr<host::EventSink> host;  // optional
  std::function<std::uint64_t()> wall_ms;
  // The tick loop's clock and sleep; the steady clock and a thread sleep when empty.
  pipeline::intake::PipelineAudioRouter::Now now;
  pipeline::intake::router::SleepUntil sleep_until;
};

// Runs the router's tick loop every 32 ms until it returns.
boost::asio::awaitable<void> run_router_task(runtime::Runtime& rt, RouterTaskInputs in, TaskMode mode);

struct ResultTaskInputs {
  // Built inside the task, so the loop's set-up runs on the task runtime.
  loop::LoopInputs loop;
  pipeline::intake::ResultReceiver results;
  StopFlag stopped;
  std::shared_ptr<host::EventSink> host;  // optional; the unexpected-end notice goes here
  std::function<std::uint64_t()> wall_ms;
};

// Runs the result loop over the router's channel until its last sender is gone.
boost::asio::awaitable<void> run_result_task(ResultTaskInputs in, TaskMode mode);

// One segment of an utterance whose translation runs as its own task: the
// translated text, or the failure's text.
struct OrderedSegment {
  std::string text;
  std::uint32_t number = 0;
  runtime::JoinHandle<std::expected<std::string, std::string>> task;
};

struct OrderedEmission {
  StopFlag stopped;
  std::shared_ptr<host::EventSink> host;       // optional: nothing is emitted without one
  std::shared_ptr<ResultContext> results;  // optional: the default context
  std::string base_id;
  std::uint32_t stream = 0;
  // What the result loop recorded of the utterance; each segment's message
  // starts from it.
  TranslatedMessage recorded;
  std::function<std::uint64_t()> wall_ms;  // the system clock when empty
  std::vector<OrderedSegment> segments;    // in segment order
};

// Emits each segment's translation as "translation-result" ("{base}-seg-{n}")
// in segment order: a segment waits for every earlier one's task. A task that
// failed, panicked or was cancelled is skipped; a raised stop flag when a
// translation arrives ends the emission.
boost::asio::awaitable<void> emit_segments_in_order(OrderedEmission in);

// The languages a language change loads hotwords for: the microphone's, then
// the desktop's when different; "auto" is skipped.
std::vector<std::string> hotword_languages(std::string_view mic, std::string_view desktop);

// The utterances a profile switch flushed, with their streams, in the
// engine's order.
using FlushedUtterances = std::vector<std::pair<std::uint32_t, asr::engine::StreamResult>>;

// How a flushed utterance goes on: the message kind it is sent as (kMessageResult: a final to
// show; 0, 1 or 2: a record-only message, recorded with its audio but not shown), or none when it
// is dropped.
using FlushRoute = std::function<std::optional<std::uint8_t>(std::uint32_t, const asr::engine::StreamResult&)>;

// Sends the flushed utterances as `route` says (all as finals to show without a route), triggered
// "profile_switch_flush" and carrying their audio, then a "profile_switch_finalize" marker stamped
// `now` for each of streams 1 and 2 that had no final to show sent (a record-only message closes
// nothing). A failed send is logged and counts as not sent.
void send_profile_flush(const pipeline::intake::ResultSender& sender, std::string_view profile, FlushedUtterances flushed,
                        const FlushRoute& route, pipeline::intake::RouterClock::time_point now);

}  // namespace kavrel::pipeline
