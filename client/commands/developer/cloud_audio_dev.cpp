#include "client/commands/developer/cloud_audio_dev.h"

#include <nlohmann/json.hpp>

namespace kavrel::client::commands::cloud_audio_dev {

namespace {

bool flag(const json::Value& status, const char* key) {
  auto it = status.find(key);
  return it != status.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> valid_choice_of(const json::Value& status) {
  if (!status.is_object()) return std::nullopt;
  auto it = status.find("choice");
  if (it == status.end() || !is_valid_choice(*it)) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

ChoiceBefore& choice_before() {
  static ChoiceBefore instance;
  return instance;
}

bool is_valid_choice(const json::Value& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  return s == "cloud" || s == "local";
}

json::Value restore_choice_args(const std::optional<std::string>& choice) {
  if (choice && is_valid_choice(json::Value(*choice)))
    return json::Value{{"choice", *choice}, {"copy_version", kCopyVersion}};
  return json::Value{{"choice", nullptr}};
}

ChoiceChange choice_change(bool forced, const SavedChoice& saved, const json::Value& status) {
  if (forced) {
    if (saved) return NothingToDo{};
    return Apply{valid_choice_of(status)};
  }
  if (!saved) return NothingToDo{};
  return Restore{*saved};
}

json::Value set_cloud_audio_args(const ChoiceChange& change) {
  if (std::holds_alternative<Apply>(change)) return restore_choice_args(std::string("cloud"));
  if (const auto* r = std::get_if<Restore>(&change)) return restore_choice_args(r->choice);
  return nullptr;
}

std::optional<CloudAudioRouteStatus> override_state(const json::Value& status, bool engine_knows_override,
                                                    bool choice_override_in_force) {
  if (!status.is_object()) return std::nullopt;
  CloudAudioRouteStatus out;
  if (engine_knows_override) {
    out.forced = flag(status, "forced");
    out.via_choice = false;
  } else {
    out.forced = choice_override_in_force;
    out.via_choice = true;
  }
  out.available = flag(status, "available");
  out.active = flag(status, "active");
  out.choice = valid_choice_of(status);
  if (auto it = status.find("incapable_reason"); it != status.end() && it->is_string() &&
      !it->get_ref<const std::string&>().empty())
    out.incapable_reason = it->get<std::string>();
  return out;
}

}  // namespace kavrel::client::commands::cloud_audio_dev
