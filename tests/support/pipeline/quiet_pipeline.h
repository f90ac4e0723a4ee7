// A pipeline that does nothing: every call succeeds without effect and every query answers
// "nothing there". Test doubles derive from it and override only the calls they look at.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/pipeline/pipeline.h"

namespace kavrel::testing {

// Holds no state, so no call changes a later answer: is_running stays false and initialized_for
// stays empty even after init and start_audio have succeeded. A test double that needs an action
// to show up in a query has to override both and keep the state itself.
class QuietPipeline : public pipeline::Pipeline {
 public:
  std::expected<void, pipeline::PipelineError> init(const pipeline::PipelineConfig&) override { return {}; }
  std::optional<pipeline::PipelineConfig> initialized_for() const override { return std::nullopt; }
  // Ignores the request and returns a default-constructed AudioStarted; override it when a test
  // reads particular values from the result.
  std::expected<pipeline::AudioStarted, pipeline::PipelineError> start_audio(const pipeline::AudioStartRequest&) override {
    return pipeline::AudioStarted{};
  }
  std::expected<void, pipeline::PipelineError> stop() override { return {}; }
  bool is_running() const override { return false; }
  bool has_recognition_engine() const override { return false; }
  bool has_recognizers_for(bool, bool) const override { return false; }
  bool has_usable_recognizer(bool, bool) const override { return false; }
  bool has_qwen_lanes(bool, bool) const override { return false; }
  void switch_profile(std::string_view) override {}
  void update_languages(std::string_view, std::string_view, std::string_view) override {}
  // The sink is not kept, so this class never sends an event to it.
  void set_event_sink(std::shared_ptr<host::EventSink>) override {}
  void set_transcription_only(bool) override {}
  void set_conversation_mode(bool) override {}
  void set_cloud_mt_available(bool) override {}
  void set_domain(std::optional<pipeline::Domain>) override {}
  void set_enabled_languages(std::vector<std::string>) override {}
  void set_recognition_languages(std::vector<std::string>) override {}
  void set_integration_mode(std::uint8_t) override {}
  // Stays 0 whatever set_integration_mode was given; after a call with 2 it still answers 0.
  std::uint8_t integration_mode() const override { return 0; }
  void set_session_flags(std::shared_ptr<pipeline::SessionFlags>) override {}
  // Answers with no value at all, which callers can tell apart from an empty JSON value.
  std::optional<json::Value> asr_diagnostics() const override { return std::nullopt; }
};

}  // namespace kavrel::testing
