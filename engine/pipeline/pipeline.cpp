/*
 * Makes pipelines from a process-wide provider, then from the caller's fallback, and finally as an
 * object that refuses to initialise or start. A mutex guards the one shared slot that set_provider
 * writes and create reads. Pipelines already made are not touched when the provider changes.
 */
#include "engine/pipeline/pipeline.h"

#include <mutex>

#include <nlohmann/json.hpp>

namespace kavrel::pipeline {

namespace {

// The pipeline when no provider is installed: every start fails, nothing runs.
class UnavailablePipeline final : public Pipeline {
 public:
  std::expected<void, PipelineError> init(const PipelineConfig&) override {
    return std::unexpected(PipelineError::not_available());
  }
  std::optional<PipelineConfig> initialized_for() const override { return std::nullopt; }
  std::expected<AudioStarted, PipelineError> start_audio(const AudioStartRequest&) override {
    return std::unexpected(PipelineError::not_available());
  }
  // Nothing can be running here, so stopping succeeds, as the interface asks of an idle pipeline.
  std::expected<void, PipelineError> stop() override { return {}; }
  bool is_running() const override { return false; }
  bool has_recognition_engine() const override { return false; }
  bool has_recognizers_for(bool, bool) const override { return false; }
  bool has_usable_recognizer(bool, bool) const override { return false; }
  bool has_qwen_lanes(bool, bool) const override { return false; }
  void switch_profile(std::string_view) override {}
  void update_languages(std::string_view, std::string_view, std::string_view) override {}
  void set_event_sink(std::shared_ptr<host::EventSink>) override {}
  void set_transcription_only(bool) override {}
  void set_conversation_mode(bool) override {}
  void set_cloud_mt_available(bool) override {}
  void set_domain(std::optional<Domain>) override {}
  void set_enabled_languages(std::vector<std::string>) override {}
  void set_recognition_languages(std::vector<std::string>) override {}
  // Kept, unlike the other settings, because integration_mode must read back the value that was
  // set.
  void set_integration_mode(std::uint8_t mode) override { mode_ = mode; }
  std::uint8_t integration_mode() const override { return mode_; }
  void set_session_flags(std::shared_ptr<SessionFlags>) override {}
  std::optional<json::Value> asr_diagnostics() const override { return std::nullopt; }

 private:
  std::uint8_t mode_ = 0;
};

// Built on first use, so a provider installed from another library's static
// initialiser is never overwritten by this file's own initialisation.
struct ProviderSlot {
  std::mutex lock;
  Provider provider;
};
ProviderSlot& provider_slot() {
  // The language makes this initialisation thread-safe, so concurrent first callers share one
  // slot.
  static ProviderSlot slot;
  return slot;
}

}  // namespace

void set_provider(Provider provider) {
  auto& slot = provider_slot();
  std::lock_guard lock(slot.lock);
  slot.provider = std::move(provider);
}

std::shared_ptr<Pipeline> create(const Provider& fallback) {
  Provider provider;
  {
    auto& slot = provider_slot();
    std::lock_guard lock(slot.lock);
    // Copied under the lock and called after its release: a slow provider does not hold up other
    // callers, and one that itself calls set_provider or create does not deadlock on the mutex.
    provider = slot.provider;
  }
  if (provider) {
    // A provider that returns null counts as absent, so the fallback still gets its turn.
    if (auto made = provider()) return made;
  }
  if (fallback) {
    if (auto made = fallback()) return made;
  }
  return std::make_shared<UnavailablePipeline>();
}

}  // namespace kavrel::pipeline
