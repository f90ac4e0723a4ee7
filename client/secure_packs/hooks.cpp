/*
 * Tells the engine which pack slots the application owns and derives the pack languages from the
 * settings. The slot list goes out through the caller's blocking invoke; the languages pass one
 * filter that refuses malformed codes, lower-cases the rest and removes duplicates.
 */
#include "client/secure_packs/hooks.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json/io.h"
#include "core/log/log.h"
#include "core/text/ascii.h"

namespace kavrel::client::secure_packs {

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_letter_or_digit(char c) { return ascii_letter(c) || (c >= '0' && c <= '9'); }

// 2 or 3 letters, optionally "-" and a 2- to 8-character subtag of letters and digits.
bool language_code(std::string_view s) {
  const std::size_t dash = s.find('-');
  // Without a dash the count is npos, so the whole text is the primary part.
  const std::string_view primary = s.substr(0, dash);
  if (primary.size() < 2 || primary.size() > 3 || !std::ranges::all_of(primary, ascii_letter)) return false;
  if (dash == std::string_view::npos) return true;
  const std::string_view sub = s.substr(dash + 1);
  // pt-BR passes; zh-Hant-TW fails, since its subtag is everything after the first dash, Hant-TW,
  // and holds another dash.
  return sub.size() >= 2 && sub.size() <= 8 && std::ranges::all_of(sub, ascii_letter_or_digit);
}

}  // namespace

std::vector<ops::OwnedSlot> owned_slots() { return {}; }

void name_owned_slots_at_create(const BlockingInvoke& invoke) {
  json::Value slots = json::Value::array();
  // With no slots the engine still gets the "slots" key, holding an empty array.
  for (const auto& slot : owned_slots()) slots.push_back(json::to_value(slot));
  json::Value args = json::Value::object();
  args["slots"] = std::move(slots);
  auto answered = invoke("resource.set_owned_slots", args);
  if (!answered) KLOG_WARN("[PACKS] The engine refused the application's pack slots: {}", answered.error().message());
}

std::vector<std::string> pack_languages(const records::Settings& settings) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view code) {
    if (code == "auto" || !language_code(code)) return;
    // Lower-cased before the search, so pt-BR and pt-br give one entry, at the place of the first.
    std::string lowered = text::ascii_lower(code);
    if (std::ranges::find(out, lowered) == out.end()) out.push_back(std::move(lowered));
  };
  add(settings.mic_language);
  add(settings.desktop_language);
  add(settings.native);
  for (const std::string& code : settings.recognition_languages) add(code);
  return out;
}

void spawn_sync_for_game(std::string_view /*game*/, const std::vector<std::string>& /*languages*/) {
  // No pack-sync service in this application yet: nothing to start.
}

}  // namespace kavrel::client::secure_packs
