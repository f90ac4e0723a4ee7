#include "engine/hotword/user_entry.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/contract/hotword_records.h"
#include "core/json/timestamp.h"
#include "core/lang/language_codes.h"
#include "core/text/ascii.h"
#include "core/text/uuid.h"
#include "core/text/white_space.h"
#include "engine/zh_script/zh_script.h"

namespace kavrel::hotword {
namespace {

constexpr std::string_view kUserPrefix = "user:";

std::string identity_context(const UserIdentity& id) {
  // Keys sorted, no white space: {"created_at":...,"id":...,"updated_at":...}.
  nlohmann::json object = nlohmann::json::object();
  object["created_at"] = id.created_at;
  object["id"] = id.id;
  object["updated_at"] = id.updated_at;
  return std::string(kUserPrefix) + object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<UserIdentity> parse_identity(std::string_view rest) {
  nlohmann::json object = nlohmann::json::parse(rest, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> const std::string* {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const auto *id = text("id"), *created = text("created_at"), *updated = text("updated_at");
  if (!id || !created || !updated) return std::nullopt;
  return UserIdentity{*id, *created, *updated};
}

}  // namespace

UserIdentity new_user_identity() {
  const auto now = json::format_rfc3339(json::Timestamp::now());
  std::string id = text::random_uuid_v4().value_or(
      fmt::format("user-{}", std::chrono::system_clock::now().time_since_epoch().count()));
  return {std::move(id), now, now};
}

HotwordEntry entry_of_user_hotword(const ops::records::UserHotword& hotword) {
  HotwordEntry e;
  e.phrase = hotword.phrase;
  e.score = 4.5f;
  if (hotword.keep_untranslated) e.translations.insert_or_assign("*", hotword.phrase);
  if (hotword.translation && hotword.translation_lang) {
    const std::string_view translation = text::trim_white_space(*hotword.translation);
    const std::string_view lang = text::trim_white_space(*hotword.translation_lang);
    if (!translation.empty() && !lang.empty())
      e.translations.insert_or_assign(text::ascii_lower(*hotword.translation_lang), std::string(translation));
  }
  e.context = identity_context({hotword.id, hotword.created_at, hotword.updated_at});
  return e;
}

bool from_user_vocabulary(const HotwordEntry& entry) {
  return entry.context && entry.context->starts_with(kUserPrefix);
}

ops::records::UserHotword user_hotword_of(const HotwordEntry& entry) {
  std::optional<UserIdentity> identity;
  const bool user_context = entry.context && entry.context->starts_with(kUserPrefix);
  if (user_context) identity = parse_identity(std::string_view(*entry.context).substr(kUserPrefix.size()));
  if (!identity) {
    identity = new_user_identity();
    if (user_context) {
      // The older form: "user:" + id, optionally followed by ":" and more.
      std::string_view rest = std::string_view(*entry.context).substr(kUserPrefix.size());
      rest = rest.substr(0, rest.find(':'));
      if (!rest.empty()) identity->id = std::string(rest);
    }
  }
  ops::records::UserHotword out;
  out.id = std::move(identity->id);
  out.created_at = std::move(identity->created_at);
  out.updated_at = std::move(identity->updated_at);
  out.phrase = entry.phrase;
  out.keep_untranslated = entry.translations.contains("*");
  const std::string* best = nullptr;
  for (const auto& [lang, text] : entry.translations)
    if (lang != "*" && (!best || lang < *best)) best = &lang;
  if (best) {
    out.translation_lang = *best;
    out.translation = entry.translations.at(*best);
  }
  return out;
}

HotwordEntry normalize_entry(const HotwordEntry& entry, std::optional<std::string_view> section_language) {
  HotwordEntry e = entry;
  if (section_language && e.languages.empty()) e.languages.emplace_back(*section_language);
  bool chinese = false;
  std::vector<std::string> languages;
  for (auto& code : e.languages) {
    std::string folded = code;
    if (lang::script_of_code(code)) {
      chinese = true;
      folded = "zh";
    }
    if (std::ranges::find(languages, folded) == languages.end()) languages.push_back(std::move(folded));
  }
  e.languages = std::move(languages);
  if (!chinese) return e;
  auto& to_simplified = zh_script::process_converters().to_simplified;
  e.phrase = zh_script::convert_han(std::move(e.phrase), to_simplified);
  std::vector<std::string> variants;
  for (auto& v : e.variants) {
    std::string converted = zh_script::convert_han(std::move(v), to_simplified);
    if (converted != e.phrase && std::ranges::find(variants, converted) == variants.end())
      variants.push_back(std::move(converted));
  }
  e.variants = std::move(variants);
  if (e.display_form) e.display_form = zh_script::convert_han(std::move(*e.display_form), to_simplified);
  return e;
}

}  // namespace kavrel::hotword
