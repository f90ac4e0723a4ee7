#pragma once
// The split route of the speech-token language model: each sentence runs on
// a node of the cloud synthesis gateway (the node returns speech tokens, the
// acoustic stage stays here) while no local model is loaded or while the GPU
// is short of memory, and on the local CosyLm otherwise. While the node serves,
// the local model loads on a "voice-lm-load" thread and takes over once it is
// ready and the GPU has room. A failed remote sentence is spoken locally and
// rests the remote route for the wait the gateway asked for.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/asr/tokenizer/tokenizer.h"
#include "engine/host/time_source.h"
#include "engine/inference/llama/llama_runtime.h"
#include "engine/tts/cosy/cosy_load.h"
#include "engine/tts/cosy/cosy_lm.h"
#include "engine/tts/gateway/client.h"
#include "engine/tts/cosy/voice_lm.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::tts::cosy {

// True after a remote sentence when neither a local model nor a background
// load exists; the synthesis service's memory check reads it.
std::atomic<bool>& split_lm_serving() noexcept;

// The conditions of one route decision.
struct SplitRoute {
  bool gateway_present = false;
  bool cloud_usable = false;
  bool gpu_tight = false;
  bool resting = false;
  bool local_loaded = false;
  [[nodiscard]] bool try_remote() const noexcept {
    return gateway_present && cloud_usable && !resting && (gpu_tight || !local_loaded);
  }
};

class SplitLm final : public VoiceLm {
 public:
  using Duration = host::TimeSource::Duration;
  static constexpr Duration kRetryLoadAfter = std::chrono::seconds(300);
  static constexpr Duration kDropIdleLocalAfter = std::chrono::seconds(120);

  // The gateway client exists when the endpoint set names a synthesis gateway; it
  // works on a small network runtime of its own. Only the tokenizer is loaded here.
  static std::expected<std::unique_ptr<SplitLm>, LmError> create(const inference::llama::LlamaRuntime& library,
                                                                 const LmModelPaths& paths,
                                                                 std::uint32_t context_size);
  // The same with the synthesis gateway's address given (none: no split route) and
  // the clock of every wait and rest.
  static std::expected<std::unique_ptr<SplitLm>, LmError> create_for(
      std::optional<std::string> gateway_url, const inference::llama::LlamaRuntime& library,
      const LmModelPaths& paths, std::uint32_t context_size,
      std::shared_ptr<host::TimeSource> time = host::system_time());
  ~SplitLm() override;
  SplitLm(const SplitLm&) = delete;
  SplitLm& operator=(const SplitLm&) = delete;

  std::size_t text_token_count(std::string_view text) override;
  std::expected<LmOutput, LmError> generate(std::string_view text, ChaChaRng& rng, const TokenSink& on_token) override;
  void warm_up() override;
  std::expected<void, LmError> set_prompt(const std::optional<VoicePrompt>& prompt) override;

  [[nodiscard]] SplitRoute route_state() const;
  // The local model, loaded, warmed and prompted now when absent.
  std::expected<VoiceLm*, LmError> ensure_local();
  void start_background_load();

  [[nodiscard]] bool local_loaded() const noexcept { return local_ != nullptr; }
  [[nodiscard]] bool background_load_running() const noexcept { return background_.has_value(); }
  // The background load has delivered its outcome or ended without one (the outcome waits for the
  // next sentence); false without a load.
  [[nodiscard]] bool background_load_ended();
  // Some load thread (the running one, or one whose outcome was taken) has not let go of its end yet.
  [[nodiscard]] bool load_threads_alive();
  [[nodiscard]] const gateway::GatewayClient* client() const noexcept { return client_.get(); }

 private:
  enum class Route { local, split };
  SplitLm(asr::tokenizer::Tokenizer tokenizer, std::unique_ptr<runtime::Runtime> network,
          std::optional<std::string> gateway_url, const inference::llama::LlamaRuntime& library,
          LmModelPaths paths, std::uint32_t context_size, std::shared_ptr<host::TimeSource> time);
  [[nodiscard]] Duration now() const { return time_->monotonic(); }
  void log_route(Route route, std::string_view reason);
  // Moves a delivered outcome out of the running load's channel, without waiting.
  void poll_background();
  // Ends the background load; its receiver is kept until the thread lets go of its end.
  void end_background();
  // Takes what the background load delivered, without waiting for it.
  void collect_background();
  std::expected<void, LmError> install(std::unique_ptr<VoiceLm> model);

  asr::tokenizer::Tokenizer tokenizer_;
  std::unique_ptr<VoiceLm> local_;
  std::optional<VoiceLmReceiver> background_;
  std::optional<VoiceLmOutcome> delivered_;  // the running load's outcome, taken early
  std::vector<VoiceLmReceiver> finished_;     // ends of loads whose thread may still be closing
  std::unique_ptr<runtime::Runtime> network_;  // outlives the client that works on it
  std::unique_ptr<gateway::GatewayClient> client_;
  LmModelPaths paths_;
  std::optional<VoicePrompt> prompt_;
  Duration last_local_use_{};
  std::optional<Duration> retry_not_before_;
  std::optional<Duration> resting_until_;
  inference::llama::LlamaRuntime library_;
  std::uint32_t context_size_ = 0;
  std::optional<Route> last_route_;
  std::shared_ptr<host::TimeSource> time_;
};

}  // namespace kavrel::tts::cosy
