/*
 * Turns the engine's speech payloads into the payloads of the application's own voice-out events,
 * and queues the files of the other voice engine. The field readers check type before value, so a
 * malformed payload leads to a default or to none instead of a JSON exception. The builders and
 * the language readers keep no state: what they return depends on their arguments alone.
 * prefetch_other_engine is the one part that talks to the engine, and its outcome ends in the log
 * and is not returned to the caller.
 */
#include "client/voice_out/events.h"
#include "core/contract/events.h"

#include <atomic>
#include <cmath>

#include <nlohmann/json.hpp>

#include "client/voice_out/status.h"
#include "core/log/log.h"

namespace kavrel::client::voice_out {

namespace events {

namespace {

// Points into the payload, so the result must not outlive it. A key holding JSON null still gives
// a pointer; the type checks in the callers turn that into none.
const json::Value* member(const json::Value& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// The engine's answer for a resource its catalogue does not list.
bool not_published(const ops::OpError& error) {
  const json::Value* detail = error.detail();
  if (detail == nullptr || !detail->is_object()) return false;
  auto token = detail->find("ui_token");
  // get_ref throws on any other type, so is_string has to be tested first.
  return token != detail->end() && token->is_string() && token->get_ref<const std::string&>() == "not_published";
}

}  // namespace

std::optional<std::string> text_field(const json::Value& payload, std::string_view key) {
  const json::Value* v = member(payload, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> bool_field(const json::Value& payload, std::string_view key) {
  const json::Value* v = member(payload, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

namespace {

// JSON has no NaN or infinity; a default-constructed value is null.
json::Value number_or_null(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(); }

}  // namespace

json::Value synthesizing(std::string_view text, std::string_view lang) {
  return json::Value{{"text", text}, {"lang", lang}};
}

Spoken synthesizing_text(const json::Value& payload, const std::optional<Spoken>& cached,
                         const std::optional<std::string>& output_language) {
  const std::string id = text_field(payload, "id").value_or("");
  // The has_value test also protects the dereference on the next line. With nothing cached, id
  // "42-final" and output language "de" give "de"; id "42" gives "".
  const bool final_piece = id.size() >= 6 && id.ends_with("-final") && output_language.has_value();
  const std::string fallback_lang = final_piece ? *output_language : std::string();
  if (auto text = text_field(payload, "text")) {
    return Spoken{std::move(*text), cached ? cached->lang : fallback_lang};
  }
  if (cached) return *cached;
  return Spoken{{}, fallback_lang};
}

// "ready" overrides both progress and phase. {"phase": "validating", "progress": 0.4} becomes
// progress 0.4, phase "verifying", active true.
json::Value learning(const json::Value& payload) {
  const bool ready = bool_field(payload, "ready").value_or(false);
  double progress = 0.0;
  if (ready) {
    progress = 1.0;
  } else if (const json::Value* p = member(payload, "progress"); p && p->is_number()) {
    progress = p->get<double>();
  }
  const std::string phase_in = text_field(payload, "phase").value_or("idle");
  const char* phase = ready ? "ready" : phase_in == "validating" ? "verifying" : "listening";
  // An explicit "active" wins; otherwise it follows the incoming phase, not the one shown.
  // {"ready": true} alone therefore gives phase "ready" but active false, since a missing phase
  // counts as "idle".
  const bool active = bool_field(payload, "active").value_or(phase_in != "idle" && phase_in != "suspended");
  return json::Value{{"ready", ready}, {"progress", number_or_null(progress)}, {"phase", phase}, {"active", active}};
}

json::Value degraded(std::string_view reason) { return json::Value{{"reason", reason}}; }

json::Value voice_language(std::string_view lang) { return json::Value{{"lang", lang}}; }

std::optional<std::string> primary_language(std::string_view tag) {
  std::string base = base_lang(tag);
  if (base.empty()) return std::nullopt;
  return base;
}

std::optional<std::string> preset_language(const json::Value& payload) {
  // A missing or non-text reason is nullopt, which compares unequal to the literal and so is
  // turned away as well.
  if (text_field(payload, "reason") != "language") return std::nullopt;
  auto lang = text_field(payload, "lang");
  return lang ? primary_language(*lang) : std::nullopt;
}

std::optional<std::string> unavailable_language(const json::Value& payload) {
  auto lang = text_field(payload, "lang");
  return lang ? primary_language(*lang) : std::nullopt;
}

// Exact names, not a prefix test: route_event lets other "voice-out-" events through when this
// returns false.
bool replaced_engine_event(std::string_view name) {
  namespace ev = ::kavrel::events;
  return name == ev::kVoiceOutSetup || name == ev::kVoiceOutStopped || name == ev::kVoiceOutSpeaking ||
         name == ev::kVoiceOutLearning || name == ev::kVoiceOutDegraded || name == ev::kVoiceOutSynthesizing;
}

json::Value other_engine_files_request() { return json::Value{{"resource_id", kOtherEngineResource}}; }

json::Value speaking(std::string_view text, std::string_view lang, std::uint64_t duration_ms, std::uint64_t delay_ms) {
  return json::Value{{"text", text}, {"lang", lang}, {"durationMs", duration_ms}, {"delayMs", delay_ms}};
}

// The engine is taken by value so that the coroutine frame owns a share of it while the call is
// suspended.
boost::asio::awaitable<void> prefetch_other_engine(std::shared_ptr<engine_client::EngineOps> engine) {
  if (!engine) co_return;
  auto reply = co_await engine->call(std::string("resource.prefetch"), other_engine_files_request());
  if (reply) {
    KLOG_INFO("[TTS] voice engine files {}: {}", kOtherEngineResource, reply->dump());
  } else if (not_published(reply.error())) {
    // Not a failure: the catalogue does not offer that engine. Said once in the process.
    static std::atomic<bool> noted{false};
    if (!noted.exchange(true))
      KLOG_INFO("[TTS] voice engine files {} are not in the catalogue; not fetched", kOtherEngineResource);
  } else {
    KLOG_WARN("[TTS] voice engine files {} could not be queued: {}", kOtherEngineResource, reply.error().message());
  }
}

}  // namespace events

}  // namespace kavrel::client::voice_out
