#pragma once
// The translation pipeline as session control sees it: an abstract object that
// the session slot holds, and the process-wide provider that makes the
// engine's pipeline. The default provider makes a pipeline that refuses to
// initialise or start (PipelineError::not_available): a build without the
// pipeline never pretends to run a session.
//
// Calls may block (model loading, capture start); session control makes them
// from its blocking pool and holds the session slot's lock around them, so a
// pipeline never sees two of them at once.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value_fwd.h"
#include "engine/pipeline/error.h"

namespace kavrel::host {
class EventSink;
}  // namespace kavrel::host

namespace kavrel::pipeline {

// The translation router's tuning that every pipeline start uses.
struct MtRouterConfig {
  std::uint64_t cache_capacity = 2048;
  std::uint64_t cache_ttl_s = 30;
  float quality_threshold = 70.0F;
  float fallback_threshold = 80.0F;
  bool cloud_fallback = true;
  friend bool operator==(const MtRouterConfig&, const MtRouterConfig&) = default;
};

// What init builds the pipeline for.
struct PipelineConfig {
  std::string asr_model_id;
  std::string mt_model_id;
  MtRouterConfig router;
  friend bool operator==(const PipelineConfig&, const PipelineConfig&) = default;
};

struct AudioStartRequest {
  bool mic = false;
  bool desktop = false;
  std::optional<std::string> mic_device_id;
  std::optional<std::string> desktop_device_id;
};

// Which streams the capture reported as started.
struct AudioStarted {
  bool mic = false;
  bool desktop = false;
};

// The translation domain: category and context ("gaming:general").
struct Domain {
  std::string category;
  std::string context;
};

// Switches of the session that the pipeline reads as it runs. The translation-previews
// preference: 0 unset, 1 off, 2 on.
struct SessionFlags {
  std::atomic<std::uint8_t> translation_previews{0};
};

class Pipeline {
 public:
  virtual ~Pipeline() = default;

  // Builds recognition, voice activity and translation for `config`; may emit
  // "pipeline-init-status" rows through the attached sink while it works.
  virtual std::expected<void, PipelineError> init(const PipelineConfig& config) = 0;
  // The configuration of the last successful init, or none before one.
  virtual std::optional<PipelineConfig> initialized_for() const = 0;
  // Starts capture, router and result loop. Fails with already_running when it runs.
  virtual std::expected<AudioStarted, PipelineError> start_audio(const AudioStartRequest& request) = 0;
  // Succeeds at once when not running; otherwise ends its tasks and capture.
  virtual std::expected<void, PipelineError> stop() = 0;
  virtual bool is_running() const = 0;

  // Whether it holds a recognition engine.
  virtual bool has_recognition_engine() const = 0;
  // Every selected stream has a recogniser (true when none is selected).
  virtual bool has_recognizers_for(bool mic, bool desktop) const = 0;
  // At least one selected stream has a recogniser.
  virtual bool has_usable_recognizer(bool mic, bool desktop) const = 0;
  // Some selected stream lacks a recogniser and every such stream waits for the local decoder.
  virtual bool has_qwen_lanes(bool mic, bool desktop) const = 0;
  // Why the models of the selected streams without a recogniser were refused (damaged or
  // incomplete files, in words naming the model and the file), one text a model; empty when
  // none was refused.
  virtual std::vector<std::string> recognizer_problems(bool /*mic*/, bool /*desktop*/) const { return {}; }
  // Why the lane of capture stream `stream` hears nothing (its voice-activity detector could not
  // be opened); none while it hears, and before it has tried.
  virtual std::optional<std::string> cannot_hear(std::uint32_t /*stream*/) const { return std::nullopt; }

  virtual void switch_profile(std::string_view profile) = 0;
  virtual void update_languages(std::string_view native, std::string_view mic, std::string_view desktop) = 0;
  virtual void set_event_sink(std::shared_ptr<host::EventSink> sink) = 0;
  virtual void set_transcription_only(bool enabled) = 0;
  virtual void set_conversation_mode(bool enabled) = 0;
  virtual void set_cloud_mt_available(bool available) = 0;
  virtual void set_domain(std::optional<Domain> domain) = 0;
  virtual void set_enabled_languages(std::vector<std::string> languages) = 0;
  virtual void set_recognition_languages(std::vector<std::string> languages) = 0;
  // 0..3.
  virtual void set_integration_mode(std::uint8_t mode) = 0;
  virtual std::uint8_t integration_mode() const = 0;
  // The shared record is read by the pipeline whenever it needs it, so later changes apply.
  virtual void set_session_flags(std::shared_ptr<SessionFlags> flags) = 0;

  // The recognition engine's report for diagnostics, or none without an engine.
  virtual std::optional<json::Value> asr_diagnostics() const = 0;

  // The developer's recognition backend override of this pipeline's recognition engine:
  // "sherpa-local" forces the local recognizers, "auto" lifts that. Answers whether an engine took
  // it; the next pipeline starts without it.
  virtual bool set_asr_backend_override(std::string_view /*backend*/) { return false; }
  // The recognition engine carries the local override.
  virtual bool asr_local_override() const { return false; }
  // Drops the recognizers that serve `language` so they are rebuilt from the files now installed.
  // Answers whether an engine was there to ask.
  virtual bool reload_recognizers(const std::string& /*language*/) { return false; }
  // The RNNLM selections of these languages changed (game or gaming mode): the recognizers that
  // serve them get the new selection, or none, and are rebuilt in the background.
  virtual void refresh_rnnlms(const std::vector<std::string>& /*languages*/) {}
};

using Provider = std::function<std::shared_ptr<Pipeline>()>;

// Installs the process-wide provider (an empty function restores the default).
// Engines created afterwards take their pipeline from it.
void set_provider(Provider provider);

// A new pipeline from the installed provider, else from `fallback`; never null.
std::shared_ptr<Pipeline> create(const Provider& fallback = {});

}  // namespace kavrel::pipeline
