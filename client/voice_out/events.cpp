#include "client/voice_out/events.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "client/voice_out/mod.h"
#include "core/log/log.h"

namespace kavrel::client::voice_out {

namespace events {

namespace {

const json::Value* member(const json::Value& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const json::Value& payload, std::string_view key) {
  const json::Value* v = member(payload, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> bool_of(const json::Value& payload, std::string_view key) {
  const json::Value* v = member(payload, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

json::Value number_or_null(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(); }

}  // namespace

json::Value synthesizing(std::string_view text, std::string_view lang) {
  return json::Value{{"text", text}, {"lang", lang}};
}

Spoken synthesizing_text(const json::Value& payload, const std::optional<Spoken>& cached,
                         const std::optional<std::string>& output_language) {
  const std::string id = text_of(payload, "id").value_or("");
  const bool final_piece = id.size() >= 6 && id.ends_with("-final") && output_language.has_value();
  const std::string fallback_lang = final_piece ? *output_language : std::string();
  if (auto text = text_of(payload, "text")) {
    return Spoken{std::move(*text), cached ? cached->lang : fallback_lang};
  }
  if (cached) return *cached;
  return Spoken{{}, fallback_lang};
}

json::Value learning(const json::Value& payload) {
  const bool ready = bool_of(payload, "ready").value_or(false);
  double progress = 0.0;
  if (ready) {
    progress = 1.0;
  } else if (const json::Value* p = member(payload, "progress"); p && p->is_number()) {
    progress = p->get<double>();
  }
  const std::string phase_in = text_of(payload, "phase").value_or("idle");
  const char* phase = ready ? "ready" : phase_in == "validating" ? "verifying" : "listening";
  const bool active = bool_of(payload, "active").value_or(phase_in != "idle" && phase_in != "suspended");
  return json::Value{{"ready", ready}, {"progress", number_or_null(progress)}, {"phase", phase}, {"active", active}};
}

json::Value degraded(std::string_view reason) { return json::Value{{"reason", reason}}; }

json::Value voice_language(std::string_view lang) { return json::Value{{"lang", lang}}; }

std::optional<std::string> primary_language(std::string_view tag) {
  while (!tag.empty() && is_space(tag.front())) tag.remove_prefix(1);
  while (!tag.empty() && is_space(tag.back())) tag.remove_suffix(1);
  tag = tag.substr(0, tag.find_first_of("_-"));
  if (tag.empty()) return std::nullopt;
  std::string out(tag);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> preset_language(const json::Value& payload) {
  if (text_of(payload, "reason") != "language") return std::nullopt;
  auto lang = text_of(payload, "lang");
  return lang ? primary_language(*lang) : std::nullopt;
}

std::optional<std::string> unavailable_language(const json::Value& payload) {
  auto lang = text_of(payload, "lang");
  return lang ? primary_language(*lang) : std::nullopt;
}

bool replaced_engine_event(std::string_view name) {
  return name == "voice-out-setup" || name == "voice-out-stopped" || name == "voice-out-speaking" ||
         name == "voice-out-learning" || name == "voice-out-degraded" || name == "voice-out-synthesizing";
}

json::Value other_engine_files_request() { return json::Value{{"resource_id", kOtherEngineResource}}; }

json::Value speaking(std::string_view text, std::string_view lang, std::uint64_t duration_ms, std::uint64_t delay_ms) {
  return json::Value{{"text", text}, {"lang", lang}, {"durationMs", duration_ms}, {"delayMs", delay_ms}};
}

boost::asio::awaitable<void> prefetch_other_engine(std::shared_ptr<engine_client::EngineOps> engine) {
  if (!engine) co_return;
  auto reply = co_await engine->call("resource.prefetch", other_engine_files_request());
  if (reply) {
    KLOG_INFO("[TTS] voice engine files {}: {}", kOtherEngineResource, reply->dump());
  } else {
    KLOG_WARN("[TTS] voice engine files {} could not be queued: {}", kOtherEngineResource, reply.error().message());
  }
}

}  // namespace events

bool VoiceOut::route_event(std::string_view name, const json::Value& payload) {
  if (!host_output()) return false;
  if (name == "translation-result") {
    shared_->texts.note_translation(payload);
    return false;
  }
  if (name.starts_with("voice-out-")) return events::replaced_engine_event(name);
  if (name == "tts-done") {
    auto id = events::text_of(payload, "id");
    if (!id) return true;
    shared_->request_over(*id);
    const bool ok = events::bool_of(payload, "ok").value_or(false);
    const auto reason = events::text_of(payload, "reason");
    const bool stopped = reason == "stopped_by_host" || reason == "cancelled";
    send_to_player(playback::Done{*id, ok, stopped});
    return true;
  }
  if (name == "tts-state") return true;
  if (name == "tts-learning") {
    emit("voice-out-learning", events::learning(payload));
    return true;
  }
  if (name == "tts-degraded") {
    if (shared_->degraded_notified.exchange(true)) return true;
    const std::string reason = events::text_of(payload, "reason").value_or("gpu_exhausted");
    KLOG_WARN("[TTS] synthesis degraded ({})", reason);
    emit("voice-out-degraded", events::degraded(reason));
    return true;
  }
  if (name == "tts-synthesizing") {
    const std::string id = events::text_of(payload, "id").value_or("");
    const auto cached = shared_->texts.get(id);
    Spoken spoken = events::synthesizing_text(payload, cached, prefs().output_language);
    if (events::text_of(payload, "text")) shared_->texts.put(id, spoken);
    emit("voice-out-synthesizing", events::synthesizing(spoken.text, spoken.lang));
    return true;
  }
  if (name == "tts-session-skip") {
    KLOG_DEBUG("[TTS] binding skipped a plan: {}", events::text_of(payload, "reason").value_or("?"));
    return true;
  }
  if (name == "tts-language-unavailable") {
    auto lang = events::unavailable_language(payload);
    if (!lang) return true;
    const auto now = now_();
    {
      std::lock_guard held(shared_->unavailable_langs.lock);
      auto& seen = shared_->unavailable_langs.value;
      if (auto it = seen.find(*lang); it != seen.end() &&
                                      now - it->second < std::chrono::seconds(events::kUnavailableQuietSeconds))
        return true;
      seen.insert_or_assign(*lang, now);
    }
    KLOG_INFO("[TTS] voice output cannot speak {} for the moment", *lang);
    emit("voice-out-language-unavailable", events::voice_language(*lang));
    if (auto client = engine()) spawn(events::prefetch_other_engine(std::move(client)));
    return true;
  }
  if (name == "tts-voice-fallback") {
    auto lang = events::preset_language(payload);
    if (!lang) return true;
    {
      std::lock_guard held(shared_->preset_voice_langs.lock);
      if (!shared_->preset_voice_langs.value.insert(*lang).second) return true;
    }
    KLOG_INFO("[TTS] {} is spoken with a preset voice", *lang);
    emit("voice-out-voice-language", events::voice_language(*lang));
    return true;
  }
  return false;
}

}  // namespace kavrel::client::voice_out
