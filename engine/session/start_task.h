#pragma once
// The controller's shared block, and the session start task that brings an
// accepted start to running audio: it takes the pipeline slot, initialises the
// pipeline through its interface, checks that some stream can be recognised,
// starts audio, and ends in exactly one of "pipeline-ready",
// "pipeline-init-error" or "pipeline-start-error" (each with "session-phase"),
// or, when a stop raised the claim's cancel flag at one of its checkpoints,
// in a log line only. Internal to the session controller.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json/value_fwd.h"
#include "core/runtime/async_mutex.h"
#include "core/runtime/runtime.h"
#include "engine/pipeline/pipeline.h"
#include "engine/session/controller.h"
#include "engine/session/host_context.h"
#include "engine/session/self_heal.h"
#include "engine/pipeline/lifecycle/pipeline_state.h"
#include "engine/session/settings_store.h"

namespace kavrel::session {

struct SessionController::Shared {
  Shared(runtime::Runtime& rt, std::shared_ptr<SettingsStore> store, std::shared_ptr<pipeline::Pipeline> pipe,
         ControllerOptions opts)
      : runtime(rt), settings(std::move(store)), slot(std::move(pipe)), options(opts) {}

  std::shared_ptr<host::EventSink> event_sink() const;
  // The host's recognition profile, copied under the host lock's read side.
  std::optional<std::string> session_profile() const;

  runtime::Runtime& runtime;
  std::shared_ptr<SettingsStore> settings;
  pipeline::PipelineState lifecycle;
  runtime::AsyncMutex<std::shared_ptr<pipeline::Pipeline>> slot;
  std::atomic<bool> pipeline_ready{false};
  std::shared_ptr<pipeline::SessionFlags> flags = std::make_shared<pipeline::SessionFlags>();
  ControllerOptions options;
  SessionServices services;
  mutable std::mutex biasing_lock;
  std::string biasing_text;

  mutable std::shared_mutex sink_lock;
  std::shared_ptr<host::EventSink> sink;

  // The host's game and context; held only for a read or a write.
  mutable std::shared_mutex host_lock;
  HostGame host_game;
  HostContext host_context;
  // Serialises "session.set_game".
  runtime::AsyncMutex<int> game_op;
  std::atomic<bool> gaming{false};

  // ---- Languages, modes, records and preload ----
  // The utterance-record settings ("session.set_records"); held only for a read or a write.
  mutable std::mutex records_lock;
  ops::records::RecordsReply records;
  // A preload left the speech models for the first start (both sources were muted).
  std::atomic<bool> models_deferred{false};
  // The model resources this engine has handed to self-heal: each at most once.
  std::shared_ptr<self_heal::HealedSet> healed = std::make_shared<self_heal::HealedSet>();
};

struct StartRequest {
  std::shared_ptr<host::EventSink> sink;
  pipeline::InitCancel claim;
  std::shared_ptr<const Settings> settings;
  bool mic = false;
  bool desktop = false;
  std::optional<std::string> mic_device_id;
  std::optional<std::string> desktop_device_id;
  bool transcription_only = false;
  // The cloud recognition session counter of this start; the pre-start check gives up once it moves on.
  std::uint64_t cloud_epoch = 0;
  // "session.start" began the cloud translation warm-up: the cloud may serve this session.
  bool cloud_permitted = false;
};

boost::asio::awaitable<void> run_start(std::shared_ptr<SessionController::Shared> shared, StartRequest request);

// The recognition models a start with `settings` would lack: one row per checked language whose
// model is not on disk, {"language", "model", "name", "folder", "shownFolder", "available"} (model,
// name and the folders null when the catalogue has no model for the language; "shownFolder" the
// folder as the player reads it, the home folder written "~"; "available" false when no model can be
// got for it: none in the recognizer table, or a known resource catalogue that lists none); an
// empty array when nothing is missing.
json::Value missing_model_rows(const SessionServices& services, const Settings& settings);

// The language pairs (source, target) the lanes of a session with `settings` translate: the
// game's language into the player's own, and the language the player speaks into the other
// players' language in conversation mode (into the player's own otherwise); a pair with an
// "auto" or empty code, or of one language, is left out, and each pair comes once.
std::vector<std::pair<std::string, std::string>> translated_pairs(const Settings& settings);

// "session-phase" {"phase", "reason"}.
void emit_session_phase_reason(host::EventSink& sink, std::string_view phase, std::string_view reason);
// "session-phase" {"phase", "sources": {"desktop", "mic"}}.
void emit_session_phase_sources(host::EventSink& sink, std::string_view phase, bool mic, bool desktop);

// The translation domain of the session: the host's domain text when it set one, else the
// named game's ("gaming:<id>"), else none.
std::optional<pipeline::Domain> to_pipeline_domain(const std::optional<std::string>& domain,
                                                   const std::optional<std::string>& game_id);

// The process-wide counter groups of the diagnostics report, as their owners keep them.
json::Value counters_asr_drops();
json::Value counters_capture();
json::Value counters_lang_mismatch();

}  // namespace kavrel::session
