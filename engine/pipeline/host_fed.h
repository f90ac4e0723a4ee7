#pragma once
// Sessions fed by the host (kavrel_sdk_session_start): their configuration and
// defaults, and the process-wide starter that turns a configuration into a
// running pipeline on the session's own capture rings.
//
// The starter is what the C interface calls; the engine's start-up sets the
// build's own over the translation pipeline. Until it does, a start fails with
// PipelineError::not_available(), so a start is refused - never a session
// that runs without a pipeline behind it.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/pipeline/error.h"

namespace kavrel::engine {
class Engine;
}
namespace kavrel::host {
class HostHooks;
}
namespace kavrel::audio {
struct StreamBuffers;
}

namespace kavrel::host_fed {

// The configuration of a host-fed session.
struct SessionConfig {
  std::string native;
  std::string mic;
  std::string desktop;
  // "gaming", "meeting" or "noisy".
  std::string profile = "meeting";
  std::vector<std::string> recognition_languages;
  std::optional<std::string> asr_model_id;
  std::optional<std::string> mt_model_id;
  bool conversation_mode = false;
  bool transcription_only = false;
  // Written into the engine's switch cell by the start when present.
  std::optional<bool> engine_switch;
};

// The recognition model used when no catalogue entry applies.
inline constexpr std::string_view kFallbackAsrModel = "sherpa/streaming_zipformer_en_int8";

// The defaults of a session from its three languages: profile "meeting", no
// extra languages, no models, both flags off, no engine switch.
SessionConfig session_config(std::string native, std::string mic, std::string desktop);
// The configuration with its profile replaced by `profile`.
SessionConfig with_profile(SessionConfig config, std::string_view profile);
// The recognition model of the session: the explicit one when given, else the
// fallback model (this build has no recognizer catalogue to choose from).
std::string default_model(const SessionConfig& config);

// A pipeline running on host-fed audio, owned by its session.
class Pipeline {
 public:
  virtual ~Pipeline() = default;
  // Stops the pipeline's tasks. Called at most once, under the session's mutex.
  virtual std::expected<void, pipeline::PipelineError> stop() = 0;
  // Switches the recognition profile ("gaming", "meeting" or "noisy").
  virtual void switch_profile(std::string_view profile) = 0;
};

// What a successful start hands to the session.
struct Started {
  std::unique_ptr<Pipeline> pipeline;
  std::string asr_model_id;
  std::string mt_model_id;
  // The rings the host's pushes go to, read by the pipeline.
  std::shared_ptr<audio::StreamBuffers> buffers;
  // The session's hook gate: everything the pipeline sends to the host passes
  // through it; the session closes it when it ends.
  std::shared_ptr<host::HostHooks> gate;
};

using StartResult = std::expected<Started, pipeline::PipelineError>;
// The asynchronous start; it runs on the engine's task runtime.
using Starter = std::function<boost::asio::awaitable<StartResult>(std::shared_ptr<engine::Engine>, SessionConfig)>;

// Replaces the process-wide starter (null restores the build's own) and returns the previous one.
Starter install_starter(Starter starter);
// Sets the build's own starter, used while no other is installed; the engine's
// start-up sets it. Without one, starts fail with PipelineError::not_available().
void set_build_starter(Starter starter);
// The start work of one session with the current starter.
boost::asio::awaitable<StartResult> start(std::shared_ptr<engine::Engine> engine, SessionConfig config);

}  // namespace kavrel::host_fed
