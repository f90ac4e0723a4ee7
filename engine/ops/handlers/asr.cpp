// The recognition operations ("asr."): the recognition mode and the busy-GPU
// tier, the developer's backend override, the Qwen3-ASR model preference and
// local decoder, the biasing refresh, and the cloud-assist settings and route.
// The cloud-steering bodies live in asr_cloud.cpp.

#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/contract/asr_records.h"
#include "core/log/log.h"
#include "engine/asr/mode_selector.h"
#include "engine/asr/qwen/loader.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/asr/recognizers/incapable_reason.h"
#include "engine/engine.h"
#include "engine/ops/handlers/asr_cloud.h"
#include "engine/ops/handlers/handlers.h"
#include "engine/pipeline/pipeline.h"
#include "engine/session/controller.h"
#include "engine/session/settings_store.h"
#include "engine/session/tier/bias.h"
#include "engine/session/tier/decision.h"
#include "engine/session/tier/fetches.h"
#include "engine/session/tier/lanes.h"
#include "engine/session/tier/mode_status.h"
#include "engine/session/tier/tier_context.h"

namespace kavrel::ops::asr {

namespace {

namespace R = records;
namespace tier = kavrel::session::tier;
namespace ms = kavrel::asr::qwen::model_select;

constexpr Domain kDomain{"asr.", {}, "speech recognition"};

// The busy-GPU tier choice of this run (held in memory only). The legacy switch has two readers:
// the session language answers and the start-up preload.
void set_session_tier(bool legacy, bool standard) {
  kavrel::asr::g_session_tier_legacy.store(legacy);
  kavrel::asr::g_session_tier_standard.store(standard);
  kavrel::session::tier::set_legacy_session_tier(legacy);
}

tier::WithPipeline pipeline_runner(const std::shared_ptr<kavrel::session::SessionController>& controller) {
  return [controller](tier::PipelineStep step) { return controller->with_pipeline(std::move(step)); };
}

// The parameters live in the coroutine's frame, so the step outlives the function object that made it.
boost::asio::awaitable<void> apply_recognition_languages(kavrel::session::Settings settings,
                                                         tier::WithPipeline with_pipeline) {
  const tier::EngineLanguages no_engine_list;
  co_await tier::set_mode(settings, no_engine_list, with_pipeline);
}

// Builds the biasing text for `next` and lets the tier publish it, apply its languages and load,
// keep or release Qwen3-ASR.
boost::asio::awaitable<void> apply_tier_settings(const std::shared_ptr<engine::Engine>& engine,
                                                 kavrel::session::Settings next, std::optional<std::string> game_id,
                                                 bool gaming) {
  auto controller = engine->session();
  if (engine->hotwords()) {
    std::string text = co_await tier::apply_settings(next, *engine->hotwords(), std::move(game_id), gaming);
    controller->set_biasing_text(std::move(text));
  }
  std::function<boost::asio::awaitable<void>()> apply_languages =
      [published = next, with_pipeline = pipeline_runner(controller)] {
        return apply_recognition_languages(published, with_pipeline);
      };
  auto context = controller->tier_context();
  co_await tier::release_qwen_if_unused(std::move(next), std::move(context), std::move(apply_languages));
}

boost::asio::awaitable<std::expected<R::AsrMode, OpError>> choose_session_tier(
    const std::shared_ptr<engine::Engine>& engine, R::ChooseSessionTierArgs args) {
  const std::string& value = args.mode;
  if (value == "legacy") {
    set_session_tier(true, false);
  } else if (value == "standard") {
    set_session_tier(false, true);
    if (const auto& runtime = engine->qwen_runtime()) {
      const auto [published, cpu_decoder] = runtime->status();
      if (!published) {
        runtime->bump_generation();
      } else if (cpu_decoder) {
        runtime->bump_generation();
        runtime->clear_backend();
        if (engine->selector()) engine->selector()->set_qwen_loaded(false);
      }
    }
  } else {
    co_return std::unexpected(OpError::invalid_args("Invalid ASR tier '" + value + "'. Use 'standard' or 'legacy'."));
  }
  KLOG_INFO("[ASR-MODE] session tier chosen on the busy-GPU prompt: {} (not persisted)", value);
  co_await apply_tier_settings(engine, args.settings, args.game_id, args.gaming);
  co_return tier::mode_status(args.settings.models);
}

boost::asio::awaitable<std::expected<json::Value, OpError>> set_mode(const std::shared_ptr<engine::Engine>& engine,
                                                                     R::SetModeArgs args) {
  const std::string& mode = args.mode;
  if (mode != "legacy" && mode != "standard")
    co_return std::unexpected(OpError::invalid_args("Invalid ASR mode '" + mode + "'. Use 'standard' or 'legacy'."));
  // The next tier decision decides afresh.
  set_session_tier(false, false);
  if (mode == "standard" && !kavrel::asr::qwen::loader::llama_runtime_present()) {
    const std::string reason = kavrel::asr::IncapableReason{}.text();
    KLOG_INFO("[ASR-MODE] refusing Standard on this machine: {}", reason);
    co_return std::unexpected(OpError::engine(reason.empty() ? std::string("unsupported") : reason));
  }
  constexpr std::string_view kBackend = "sherpa-local";
  kavrel::session::Settings next = args.settings;
  next.models.asr_mode = mode;
  next.models.asr_backend = std::string(kBackend);
  co_await apply_tier_settings(engine, std::move(next), args.game_id, args.gaming);
  KLOG_INFO("[ASR-MODE] Switching to mode={} (target_backend={})", mode, kBackend);
  co_return json::Value{{"mode", mode}, {"backend", kBackend}, {"persist", true}};
}

R::BackendRoutes routes_of(tier::BackendReport report) {
  R::BackendRoutes out;
  out.backend = std::move(report.backend);
  for (auto& [language, backend] : report.languages) out.languages.emplace(std::move(language), std::move(backend));
  return out;
}

boost::asio::awaitable<R::BackendRoutes> backend_routes(const std::shared_ptr<engine::Engine>& engine,
                                                        std::string stored_backend) {
  auto controller = engine->session();
  tier::LocalOverrideProbe probe = [controller]() -> boost::asio::awaitable<bool> {
    bool forced = false;
    tier::PipelineStep probe_step = [&forced](kavrel::pipeline::Pipeline& pipeline) {
      forced = pipeline.has_recognition_engine() && pipeline.asr_local_override();
    };
    co_await controller->with_pipeline(std::move(probe_step));
    co_return forced;
  };
  auto report = co_await tier::route_languages(probe, std::move(stored_backend));
  co_return routes_of(std::move(report));
}

boost::asio::awaitable<std::expected<R::BackendRoutes, OpError>> set_backend(
    const std::shared_ptr<engine::Engine>& engine, R::BackendArgs args) {
  const std::string& value = args.backend;
  if (value != "auto" && value != "sherpa-local")
    co_return std::unexpected(
        OpError::invalid_args("Invalid ASR backend '" + value + "'. Use 'auto' or 'sherpa-local'."));
  KLOG_INFO("[DEV] Switching ASR backend to: {}", value);
  tier::PipelineStep override_step = [&value](kavrel::pipeline::Pipeline& pipeline) {
    if (pipeline.has_recognition_engine() && pipeline.set_asr_backend_override(value))
      KLOG_INFO("[DEV] Live pipeline ASR backend updated to: {}", value);
  };
  co_await engine->session()->with_pipeline(std::move(override_step));
  // The override lives in the running pipeline alone, so the report names the value asked for.
  co_return co_await backend_routes(engine, value);
}

json::Value decoder_status() {
  const auto& set = ms::current_model();
  const bool large = kavrel::asr::qwen::is_large(set);
  json::Value out = json::Value::object();
  out["present"] = large ? ms::large_decoder_installed() : ms::small_decoder_installed();
  out["usable"] = ms::preferred_local_model();
  if (large) out["model"] = std::string(set.id);
  return out;
}

boost::asio::awaitable<bool> refresh_biasing(const std::shared_ptr<engine::Engine>& engine,
                                             R::RefreshBiasingArgs args) {
  std::string reason = args.reason.value_or("");
  if (reason.empty()) reason = "no reason given";
  auto settings = std::make_shared<const kavrel::session::Settings>(std::move(args.settings));
  engine->session_settings()->replace(*settings);
  KLOG_INFO("[ASR] Qwen3-ASR biasing refresh ({})", reason);
  if (engine->hotwords()) {
    // The host's game is not part of this operation: the dictionaries of the decoder's languages
    // and the user's vocabulary count.
    std::string text = co_await tier::refresh_session_settings(*settings, *engine->hotwords(), std::nullopt, true);
    engine->session()->set_biasing_text(std::move(text));
  }
  co_return true;
}

}  // namespace

boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name) {
  if (!engine || !engine->session()) co_return answer_not_installed(kDomain, name);

  if (name == "asr.mode") {
    auto read = read_args<R::SettingsArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return reply(tier::mode_status(read->settings.models));
  }
  if (name == "asr.standard_enabled") {
    auto read = read_args<R::SettingsArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return reply(json::Value{{"enabled", kavrel::session::tier::is_standard(read->settings)}});
  }
  if (name == "asr.set_mode") {
    auto read = read_args<R::SetModeArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto changed = co_await set_mode(engine, std::move(*read));
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    co_return reply(std::move(*changed));
  }
  if (name == "asr.choose_session_tier") {
    auto read = read_args<R::ChooseSessionTierArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto chosen = co_await choose_session_tier(engine, std::move(*read));
    co_return reply_or_error(std::move(chosen));
  }
  if (name == "asr.backend") {
    auto read = read_args<R::SettingsArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto routes = co_await backend_routes(engine, read->settings.models.asr_backend);
    co_return reply(routes);
  }
  if (name == "asr.set_backend") {
    auto read = read_args<R::BackendArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto routes = co_await set_backend(engine, std::move(*read));
    co_return reply_or_error(std::move(routes));
  }
  if (name == "asr.decoder_status") co_return reply(decoder_status());
  if (name == "asr.decoder_gate_token") co_return reply(json::Value(tier::decoder_gate_code()));
  if (name == "asr.fetch_local_decoder") {
    const bool started = tier::spawn_decoder_fetch(engine->qwen_runtime());
    co_return reply(json::Value{{"started", started}});
  }
  if (name == "asr.decoder_fetch_in_flight")
    co_return reply(json::Value(tier::decoder_fetch_in_flight().load(std::memory_order_acquire)));
  if (name == "asr.gpu_warmup_stage") {
    auto stage = tier::gpu_warmup_stage();
    co_return reply(stage ? json::Value(*stage) : json::Value());
  }
  if (name == "asr.refresh_biasing") {
    auto read = read_args<R::RefreshBiasingArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    const bool done = co_await refresh_biasing(engine, std::move(*read));
    co_return reply(json::Value(done));
  }
  if (auto answered = cloud_op(engine, name, args)) co_return std::move(*answered);
  co_return std::unexpected(OpError::unknown_op(name));
}

}  // namespace kavrel::ops::asr
