#include "engine/ops/handlers/asr_cloud.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/contract/asr_records.h"
#include "core/log/log.h"
#include "core/runtime/thread_name.h"
#include "engine/asr/cloud/cloud_audio.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/loader.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/engine.h"
#include "engine/session/tier/decision.h"

namespace kavrel::ops::asr {

namespace {

namespace R = records;
namespace cloud = kavrel::asr::cloud;
namespace ms = kavrel::asr::qwen::model_select;
using kavrel::asr::qwen::QwenRuntimeState;

std::string trimmed_lower(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r')))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r'))) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view preference_name(ms::Preference p) {
  switch (p) {
    case ms::Preference::Base: return "base";
    case ms::Preference::Large: return "large";
    case ms::Preference::Auto: break;
  }
  return "auto";
}

std::string_view route_override_name(cloud::RouteOverride o) {
  switch (o) {
    case cloud::RouteOverride::Cloud: return "cloud";
    case cloud::RouteOverride::Local: return "local";
    case cloud::RouteOverride::Auto:
    case cloud::RouteOverride::Unset: break;
  }
  return "auto";
}

bool cloud_audio_installed(const std::shared_ptr<QwenRuntimeState>& runtime) {
  return runtime && cloud::backend_is_cloud_audio(*runtime);
}

R::CloudAudioStatus cloud_audio_report(const std::shared_ptr<QwenRuntimeState>& runtime) {
  R::CloudAudioStatus out;
  const cloud::audio::EncoderVerdict verdict = cloud::audio::encoder_slow_verdict();
  if (verdict != cloud::audio::EncoderVerdict::Fine) {
    out.incapable = true;
    out.incapable_reason = std::string(cloud::audio::verdict_reason(verdict));
  }
  out.available = cloud::audio_gateway_url().has_value();
  auto choice_word = []() -> std::optional<std::string> {
    switch (cloud::audio::consent_choice()) {
      case cloud::audio::CloudAudioChoice::Cloud: return "cloud";
      case cloud::audio::CloudAudioChoice::Local: return "local";
      case cloud::audio::CloudAudioChoice::Undecided: break;
    }
    return std::nullopt;
  };
  out.choice = choice_word();
  out.active = cloud_audio_installed(runtime);
  // An offer waits for the player's answer only while the choice is undecided.
  out.offer_pending = cloud::audio::offered() && !choice_word();
  out.forced = cloud::audio::developer_override();
  return out;
}

// ---- The Qwen3-ASR model ----

R::AsrModelState model_state(const std::shared_ptr<QwenRuntimeState>& runtime) {
  R::AsrModelState out;
  const auto prefs = ms::preference_state();
  out.preference = std::string(preference_name(prefs.preference));
  if (runtime) {
    if (const auto backend = runtime->backend()) {
      // The model text names the model the backend runs; the placement follows the backend's kind.
      const std::string kind = backend->engine_id();
      std::string placement = "local";
      if (kind == cloud::kCloudOnlyModelId) placement = "split";
      if (kind == cloud::kCloudAudioModelId) placement = "cloud_audio";
      out.active = R::ActiveAsrModel{backend->model_id(), std::move(placement)};
    }
  }
  out.large.local_ready = ms::large_decoder_installed() && !prefs.large_failed && !prefs.refusal_note;
  out.large.encoder_ready = ms::large_encoder_installed();
  out.large.cloud_available = cloud::route_settings().cloud_assist_enabled && cloud::is_configured() &&
                              cloud::availability::cached_verdict_now().kind ==
                                  cloud::availability::Verdict::Kind::Available;
  const auto choice = ms::current_choice();
  if (!kavrel::asr::qwen::is_large(*choice.spec) && choice.reason != ms::LargeNotChosen::None)
    out.large.reason = std::string(ms::reason_name(choice.reason));
  return out;
}

std::expected<R::SetModelReply, OpError> set_model_preference(const std::shared_ptr<QwenRuntimeState>& runtime,
                                                              const R::ModelPreferenceArgs& args) {
  ms::Preference next = ms::Preference::Auto;
  if (args.preference == "base") {
    next = ms::Preference::Base;
  } else if (args.preference == "large") {
    next = ms::Preference::Large;
  } else if (args.preference != "auto") {
    return std::unexpected(
        OpError::invalid_args("unknown model preference '" + args.preference + "' (auto|base|large)"));
  }
  R::SetModelReply out;
  out.changed = ms::preference_state().preference != next;
  ms::set_preference(next);
  if (out.changed) {
    const bool idle = !kavrel::asr::tier_hook::query_state();
    if (idle) ms::large_mark().store(false);
    KLOG_INFO("[ASR-MODE] model preference -> {}", args.preference);
    if (idle) kavrel::asr::tier_hook::notify();
  }
  out.model = model_state(runtime);
  return out;
}

// ---- Cloud assist ----

R::CloudAssistStatus cloud_assist_status(const std::shared_ptr<QwenRuntimeState>& runtime) {
  auto settings = cloud::route_settings();
  if (settings.route_override == cloud::RouteOverride::Unset) {
    settings.route_override = cloud::RouteOverride::Auto;
    cloud::set_route_settings(settings);
  }
  R::CloudAssistStatus out;
  out.enabled = settings.cloud_assist_enabled;
  out.auto_download = settings.auto_download;
  out.gateway_configured = cloud::speech_gateway().has_value();
  out.cloud_configured = out.enabled && out.gateway_configured;
  out.session_active = kavrel::asr::tier_hook::query_state();
  out.notice_shown = cloud::notice::load_notice_state().shown;
  out.route_override = std::string(route_override_name(settings.route_override));
  const auto gpu = cloud::availability::encoder_gpu_class();
  if (gpu != cloud::availability::EncoderGpuClass::Capable)
    out.low_capability = std::string(cloud::availability::gpu_class_name(gpu));
  out.start_preference = std::string(cloud::start_preference_name(settings.start_preference));
  if (out.enabled) {
    switch (settings.start_preference) {
      case cloud::StartPreference::Cloud: out.starts_on_cloud = true; break;
      case cloud::StartPreference::Local: out.starts_on_cloud = false; break;
      case cloud::StartPreference::Default: out.starts_on_cloud = out.low_capability.has_value(); break;
    }
  }
  out.cloud_audio = cloud_audio_report(runtime);
  return out;
}

std::expected<R::CloudAssistChange, OpError> set_cloud_assist(const R::CloudAssistArgs& args) {
  const bool react = args.react.value_or(true);
  std::optional<cloud::StartPreference> preference;
  if (args.start_preference) {
    // Exact words only: the reader of stored settings is laxer than the operation.
    const std::string& word = *args.start_preference;
    if (word != "default" && word != "cloud" && word != "local")
      return std::unexpected(OpError::invalid_args("unknown start preference '" + word + "' (default|cloud|local)"));
    preference = *cloud::parse_start_preference(word);
  }
  bool notify = false;
  if (preference) {
    const cloud::StartPreference before = cloud::start_preference();
    cloud::set_start_preference(*preference);
    if (before != *preference) {
      KLOG_INFO("[ASR] cloud assist start preference -> {}", *args.start_preference);
      notify = notify || react;
    }
  }
  if (args.auto_download) {
    const bool before = cloud::auto_download();
    cloud::set_auto_download(*args.auto_download);
    if (react && !before && *args.auto_download) notify = true;
  }

  R::CloudAssistChange out;
  if (args.enabled) {
    const bool before = cloud::cloud_assist_enabled();
    cloud::set_cloud_assist_enabled(*args.enabled);
    // Switching cloud assist off loses a running session that only the cloud serves.
    if (react && before && !*args.enabled && kavrel::asr::tier_hook::query_state() && !ms::preferred_local_model()) {
      const auto runtime = kavrel::asr::qwen::current_runtime();
      const auto backend = runtime ? runtime->backend() : nullptr;
      const std::string id = backend ? backend->engine_id() : std::string();
      out.cloud_session_lost = id == cloud::kCloudOnlyModelId || id == cloud::kCloudAudioModelId;
    }
    out.enabled_changed = before != *args.enabled;
    if (react && out.enabled_changed) {
      cloud::availability::reset_and_wake();
      notify = true;
    }
  }
  if (notify) kavrel::asr::tier_hook::notify();
  return out;
}

// ---- Route override and connect ----

std::expected<R::SetCloudRouteReply, OpError> set_cloud_route(const R::ModeArgs& args) {
  const std::uint8_t parsed = cloud::cloud_runtime::parse_route_override(args.mode);
  if (parsed > 2)
    return std::unexpected(OpError::invalid_args("unknown route override '" + args.mode + "' (auto|cloud|local)"));
  // The stored byte is the parsed value plus one: 0 stays "unset".
  const auto next = static_cast<cloud::RouteOverride>(parsed + 1);
  auto settings = cloud::route_settings();
  settings.route_override = next;
  cloud::set_route_settings(settings);
  const std::string mode(route_override_name(next));
  KLOG_INFO("[ASR] cloud assist route override -> {}", mode);
  R::SetCloudRouteReply out;
  out.mode = mode;
  // A connect is asked of a cloud runtime only, and this engine has none yet.
  out.connect_requested = next == cloud::RouteOverride::Cloud && settings.cloud_assist_enabled &&
                          !settings.account_stopped && cloud::cloud_runtime::current() != nullptr;
  return out;
}

std::string_view cloud_connect() {
  if (!cloud::cloud_runtime::current()) return "no_backend";
  const auto settings = cloud::route_settings();
  if (!settings.cloud_assist_enabled || settings.account_stopped) return "disabled";
  return "requested";
}

// ---- Cloud audio ----

// A new thread hands recognition back from the cloud-audio route; while another route switch
// runs it asks again every 250 ms, for at most 30 s (the route itself sends nothing meanwhile).
void spawn_hand_back(const std::shared_ptr<QwenRuntimeState>& runtime, std::string_view reason) {
  try {
    std::thread([runtime, reason = std::string(reason)] {
      kavrel::runtime::set_current_thread_name("qwen-cloud-audio-fallback");
      for (int tries = 0; tries < 120; ++tries) {
        if (kavrel::asr::qwen::loader::cloud_audio_hand_back(*runtime, reason)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      log::warn("[ASR] cloud audio hand-back ({}) gave up: another route switch kept running", reason);
    }).detach();
  } catch (const std::system_error& e) {
    log::warn("[ASR] cloud audio hand-back not started: {}", e.what());
  }
}

// After a change of the choice or the override: a running cloud-audio backend is handed back
// (`keep_if_wanted`: unless the route is still wanted), or recognition moves onto the route when
// it is now wanted. Answers whether a move started.
bool follow_route_change(const std::shared_ptr<QwenRuntimeState>& runtime, bool to_cloud, bool keep_if_wanted,
                         std::string_view back_reason, std::string_view move_reason) {
  const bool on_cloud_audio = runtime && cloud::audio::is_cloud_audio_backend(*runtime);
  if (!to_cloud) {
    if (!on_cloud_audio || (keep_if_wanted && cloud::audio::wants_cloud_audio())) return false;
    spawn_hand_back(runtime, back_reason);
    return true;
  }
  if (!cloud::audio::wants_cloud_audio() || on_cloud_audio) return false;
  if (runtime && runtime->has_backend() && move_reason == "choice") {
    // The player's choice: the move runs on a thread of its own so the reply does not wait.
    try {
      std::thread(kavrel::asr::qwen::loader::move_on_choice_thread, runtime).detach();
    } catch (const std::system_error&) {
      throw std::runtime_error("failed to spawn thread");
    }
    return true;
  }
  if (runtime && runtime->has_backend()) return cloud::audio::spawn_audio_switch(runtime, move_reason);
  if (!kavrel::asr::tier_hook::query_state()) return false;
  kavrel::asr::tier_hook::notify();
  return true;
}

std::expected<R::CloudAudioChange, OpError> set_cloud_audio(const std::shared_ptr<QwenRuntimeState>& runtime,
                                                            const R::CloudAudioChoiceArgs& args) {
  auto next = cloud::audio::CloudAudioChoice::Undecided;
  if (args.choice) {
    if (*args.choice == "cloud") {
      next = cloud::audio::CloudAudioChoice::Cloud;
    } else if (*args.choice == "local") {
      next = cloud::audio::CloudAudioChoice::Local;
    } else {
      return std::unexpected(
          OpError::invalid_args("unknown cloud audio choice '" + *args.choice + "' (cloud|local|null)"));
    }
  }
  R::CloudAudioChange out;
  bool pending = false;
  {
    std::lock_guard lock(cloud::audio::pre_start_lock());
    out.changed = cloud::audio::set_choice(next, args.copy_version.value_or(1));
    pending = cloud::audio::switch_in_flight();
  }
  if (out.changed && pending) {
    out.switching = true;
  } else if (out.changed) {
    out.switching = follow_route_change(runtime, next == cloud::audio::CloudAudioChoice::Cloud, false,
                                        "consent_withdrawn", "choice");
  }
  out.cloud_audio = cloud_audio_report(runtime);
  return out;
}

std::expected<R::CloudAudioOverrideChange, OpError> set_cloud_audio_override(
    const std::shared_ptr<QwenRuntimeState>& runtime, const R::ModeArgs& args) {
  const std::string word = trimmed_lower(args.mode);
  bool force = false;
  if (word.empty() || word == "auto" || word == "off") {
    force = false;
  } else if (word == "force" || word == "cloud" || word == "on") {
    force = true;
  } else {
    return std::unexpected(OpError::invalid_args("unknown cloud audio override '" + args.mode + "' (auto|force)"));
  }
  R::CloudAudioOverrideChange out;
  out.changed = cloud::audio::set_developer_override(force);
  out.mode = force ? "force" : "auto";
  if (out.changed) out.switching = follow_route_change(runtime, force, true, "dev_override_off", "dev_override");
  out.cloud_audio = cloud_audio_report(runtime);
  return out;
}

template <class Args, class Body>
OpResult with_args(const json::Value& args, Body&& body) {
  auto read = read_args<Args>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  return reply_or_error(body(*read));
}

}  // namespace

std::optional<OpResult> cloud_op(const std::shared_ptr<engine::Engine>& engine, std::string_view name,
                                 const json::Value& args) {
  const auto& runtime = engine->qwen_runtime();
  if (name == "asr.model") return reply(model_state(runtime));
  if (name == "asr.set_model")
    return with_args<R::ModelPreferenceArgs>(args, [&](const auto& a) { return set_model_preference(runtime, a); });
  if (name == "asr.cloud_assist") return reply(cloud_assist_status(runtime));
  if (name == "asr.set_cloud_assist")
    return with_args<R::CloudAssistArgs>(args, [](const auto& a) { return set_cloud_assist(a); });
  // The routed recognizer's report; without one the reply carries no report.
  if (name == "asr.cloud_route") {
    const auto report = cloud::cloud_runtime::route_report();
    return reply(report ? json::Value::parse(*report) : json::Value());
  }
  if (name == "asr.set_cloud_route")
    return with_args<R::ModeArgs>(args, [](const auto& a) { return set_cloud_route(a); });
  if (name == "asr.set_cloud_audio")
    return with_args<R::CloudAudioChoiceArgs>(args, [&](const auto& a) { return set_cloud_audio(runtime, a); });
  if (name == "asr.set_cloud_audio_override")
    return with_args<R::ModeArgs>(args, [&](const auto& a) { return set_cloud_audio_override(runtime, a); });
  if (name == "asr.cloud_connect") return reply(json::Value(std::string(cloud_connect())));
  if (name == "asr.cloud_disconnect") {
    auto current = cloud::cloud_runtime::current();
    if (current) cloud::cloud_runtime::disconnect(current);
    return reply(json::Value(current != nullptr));
  }
  if (name == "asr.cloud_reset") {
    return with_args<R::CloudResetArgs>(args, [&](const R::CloudResetArgs& a) -> std::expected<json::Value, OpError> {
      cloud::availability::reset_and_wake();
      if (a.release_backend && runtime) runtime->publish_backend(nullptr);
      if (a.reevaluate) kavrel::asr::tier_hook::notify();
      return json::Value(true);
    });
  }
  if (name == "asr.cloud_reset_notice") {
    cloud::notice::reset_notice();
    return reply(json::Value(true));
  }
  return std::nullopt;
}

}  // namespace kavrel::ops::asr
