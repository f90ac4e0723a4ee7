#pragma once
// Loading Qwen3-ASR for a busy session once the tier decision asked for it:
// the 0.6B encoder is made present (or its projector fetched in the
// background), the loader runs on the blocking pool with one retry when a
// load left nothing resident while the load generation stayed, and the
// outcome goes to the mode selector and to the host as "pipeline-init-status".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace kavrel::runtime {
class Runtime;
}  // namespace kavrel::runtime
namespace kavrel::host {
class EventSink;
}  // namespace kavrel::host
namespace kavrel::resources {
class ResourceManager;
}  // namespace kavrel::resources
namespace kavrel::asr {
class AsrModeSelector;
namespace qwen {
class QwenRuntimeState;
}  // namespace qwen
}  // namespace kavrel::asr

namespace kavrel::session::tier {

inline constexpr std::string_view kSmallEncoderResource = "asr/qwen3-asr-0_6b-encoder-v1";
inline constexpr std::string_view kSmallProjectorResource = "asr/qwen3-asr-0_6b-mmproj";
inline constexpr auto kLoadWaitStep = std::chrono::milliseconds(50);

// What the decision hands to the load; the task owns it.
struct LoadRequest {
  std::string biasing_text;
  std::shared_ptr<asr::qwen::QwenRuntimeState> runtime;
  std::shared_ptr<resources::ResourceManager> resources;
  std::shared_ptr<asr::AsrModeSelector> selector;
  std::uint64_t generation = 0;  // the runtime's load generation when the decision ran
  std::shared_ptr<host::EventSink> sink;
  bool counter_raised = false;  // the decision added 1 to the tier-work counter for this load
  bool cloud_audio_route = false;
  bool low_capability = false;
};

// How the blocking load waits for another load in flight (one step; tests drive it).
using WaitStep = std::function<void(std::chrono::milliseconds)>;

// The task the decision starts on `rt`; lowers the tier-work counter at its end when it was raised.
boost::asio::awaitable<void> load_qwen_task(runtime::Runtime& rt, LoadRequest request);
// Makes sure the 0.6B encoder is on disk (or fetches the projector in the background). Never fails.
boost::asio::awaitable<void> wait_small_encoder(runtime::Runtime& rt, std::shared_ptr<resources::ResourceManager> manager);
// Acquires the 0.6B projector when the multimodal library is installed and the file is missing.
boost::asio::awaitable<void> fetch_projector(std::shared_ptr<resources::ResourceManager> manager);
// The blocking body of the load.
void qwen_load_task(const LoadRequest& request, const WaitStep& wait_step = {});

// The 0.6B encoder slot is complete.
bool small_encoder_ready();
// The 0.6B projector file exists.
bool projector_present();

// Sends "pipeline-init-status" with {"component", "status", "message"}.
void emit_init_status(host::EventSink& sink, std::string_view component, std::string_view status,
                      std::string_view message);

// Body of the detached thread the consent operation starts when the user withdraws cloud-audio
// consent: hands recognition back from the cloud-audio route.
void consent_withdrawn_thread(std::shared_ptr<asr::qwen::QwenRuntimeState> runtime);

}  // namespace kavrel::session::tier
