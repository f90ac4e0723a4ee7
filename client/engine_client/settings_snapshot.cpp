#include "client/engine_client/settings_snapshot.h"

#include <nlohmann/json.hpp>

#include "client/engine_client/engine_client.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"

namespace kavrel::client::settings_snapshot {

records::EngineSettings config_snapshot(const records::Settings& languages, const records::ModelSettings& models) {
  return records::EngineSettings{languages, models};
}

}  // namespace kavrel::client::settings_snapshot

namespace kavrel::client::hotword {

std::string translation_lang(std::string_view native) {
  std::string out(native);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace kavrel::client::hotword

namespace kavrel::client::asr_model {

std::atomic<bool> ENGINE_LACKS_OP{false};

std::string_view word(Preference p) noexcept {
  switch (p) {
    case Preference::Base: return "base";
    case Preference::Large: return "large";
    case Preference::Auto: break;
  }
  return "auto";
}

std::expected<std::pair<Preference, json::Value>, std::string> set_model_args(std::string_view text) {
  Preference p;
  if (text == "auto")
    p = Preference::Auto;
  else if (text == "base")
    p = Preference::Base;
  else if (text == "large")
    p = Preference::Large;
  else
    return std::unexpected("unknown speech model preference: " + std::string(text));
  return std::pair{p, json::Value{{"preference", word(p)}}};
}

std::optional<json::Value> startup_mirror_args(Preference p) {
  if (p == Preference::Auto) return std::nullopt;
  return json::Value{{"preference", word(p)}};
}

namespace {

std::optional<std::string> non_empty_text(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

bool is_true(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::optional<ModelState> asr_model_state(const json::Value& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto pref = reply.find("preference");
  auto large = reply.find("large");
  const bool has_pref = pref != reply.end() && pref->is_string();
  const bool has_large = large != reply.end() && large->is_object();
  if (!has_pref && !has_large) return std::nullopt;
  ModelState s;
  if (has_pref) {
    const auto& w = pref->get_ref<const std::string&>();
    s.preference = w == "large" ? Preference::Large : w == "base" ? Preference::Base : Preference::Auto;
  }
  if (auto active = reply.find("active"); active != reply.end() && active->is_object()) {
    s.active_model = non_empty_text(*active, "model");
    s.active_placement = non_empty_text(*active, "placement");
  }
  if (has_large) {
    s.large_local_ready = is_true(*large, "local_ready");
    s.large_encoder_ready = is_true(*large, "encoder_ready");
    s.large_cloud_available = is_true(*large, "cloud_available");
    s.large_reason = non_empty_text(*large, "reason");
  }
  return s;
}

Classified classify(const engine_client::OpResult& result) {
  if (result) return asr_model_state(*result);
  if (result.error().code() == ops::OpErrorCode::UnknownOp) return LacksOp{};
  return Failed{result.error().message()};
}

boost::asio::awaitable<void> mirror_at_startup(std::shared_ptr<engine_client::EngineClient> client,
                                               Preference persisted, bool debug_mode) {
  json::Value empty = json::Value::object();
  auto assist = co_await client->invoke("asr.cloud_assist", std::move(empty));
  const bool keeps_start = assist && assist->is_object() && assist->contains("start_preference") &&
                           (*assist)["start_preference"].is_string();
  json::Value flags{{"enabled", true}, {"auto_download", true}, {"react", false}};
  if (keeps_start) flags["start_preference"] = "default";
  auto set = co_await client->invoke("asr.set_cloud_assist", std::move(flags));
  if (!set) KLOG_WARN("cloud assist flags not set at startup: {}", set.error().message());

  const Preference p = debug_mode ? persisted : Preference::Auto;
  auto args = startup_mirror_args(p);
  if (!args || ENGINE_LACKS_OP.load()) co_return;
  constexpr const char* kOp = "asr.set_model";
  auto result = co_await client->invoke(kOp, std::move(*args));
  auto c = classify(result);
  if (std::holds_alternative<LacksOp>(c)) {
    ENGINE_LACKS_OP.store(true);
    KLOG_DEBUG("{}: not in this engine; the speech model choice stays hidden", kOp);
  } else if (const auto* f = std::get_if<Failed>(&c)) {
    KLOG_WARN("speech model preference not mirrored from disk: {}", f->message);
  }
}

}  // namespace kavrel::client::asr_model

namespace kavrel::client::privacy_settings {

void init_cloud_assist(std::shared_ptr<engine_client::EngineClient> client,
                       std::optional<asr_model::Preference> persisted, bool debug_mode) {
  auto rt = client->seams()->runtime;
  if (!rt) return;
  auto task = asr_model::mirror_at_startup(std::move(client), persisted.value_or(asr_model::Preference::Auto),
                                           debug_mode);
  rt->spawn(std::move(task)).detach();
}

}  // namespace kavrel::client::privacy_settings
