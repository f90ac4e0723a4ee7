/*
 * Cleans the user's executable names, keeps them in one process-wide list and turns that list into
 * the JSON policy sent to the engine. set_at_create drives the whole path: names pass
 * normalize_exe and is_own_family, the sorted result replaces the list under the exclusive lock,
 * and policy_with builds the document from a copy. Readers take the shared lock and get copies, so
 * no reference to the guarded vector leaves it.
 */
#include "client/audio/source_policy.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/contract/audio_records.h"
#include "core/log/log.h"
#include "core/text/white_space.h"

namespace kavrel::client::audio::source_policy {

namespace {

// Both names must stay lower-case: is_own_family compares them with a lowered name, so a capital
// here would never match.
constexpr std::string_view kOwnPrefix = "kavrel";
constexpr std::string_view kWebviewHost = "msedgewebview2.exe";

std::shared_mutex g_excluded_m;
std::vector<std::string> g_excluded;

// Bytes outside A-Z pass unchanged, so a UTF-8 name keeps its length and its non-ASCII letters.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

}  // namespace

std::optional<std::string> normalize_exe(std::string_view name) {
  std::string_view trimmed = text::trim_white_space(name);
  if (trimmed.empty()) return std::nullopt;
  std::string out = ascii_lowered(trimmed);
  if (out.size() > kMaxExeBytes) return std::nullopt;
  // The explicit length 5 keeps the leading NUL in the set; measured as a C string, the literal
  // would be empty and nothing would be refused.
  if (out.find_first_of(std::string_view("\0*/:\\", 5)) != std::string::npos) return std::nullopt;
  if (out == "." || out == "..") return std::nullopt;
  return out;
}

bool is_own_family(std::string_view name) {
  std::string lowered = ascii_lowered(name);
  return lowered.starts_with(kOwnPrefix) || lowered == kWebviewHost;
}

std::vector<std::string> excluded() {
  std::shared_lock lock(g_excluded_m);
  return g_excluded;
}

json::Value policy_with(std::span<const std::string> turned_off, std::uint32_t idle_close_ms) {
  json::Value voice_chat = json::Value::array();
  for (const std::string& name : ops::records::default_voice_chat_apps()) voice_chat.push_back(name);
  json::Value labels = json::Value::object();
  for (const auto& [exe, label] : ops::records::default_source_labels()) labels[exe] = label;
  json::Value never = json::Value::array({std::string(kOwnPrefix) + "*", std::string(kWebviewHost)});
  // "game.exe" goes out as "game.exe*". normalize_exe refuses '*', so a stored name cannot bring a
  // wildcard of its own.
  for (const std::string& name : turned_off) never.push_back(name + "*");
  json::Value doc = json::Value::object();
  doc["voice_chat"] = std::move(voice_chat);
  doc["labels"] = std::move(labels);
  doc["never_capture"] = std::move(never);
  doc["max_sources"] = kMaxSources;
  doc["idle_close_ms"] = idle_close_ms;
  return doc;
}

void set_at_create(const BlockingInvoke& invoke, std::span<const std::string> names) {
  std::vector<std::string> cleaned;
  for (const std::string& name : names) {
    auto exe = normalize_exe(name);
    if (exe && !is_own_family(*exe)) cleaned.push_back(std::move(*exe));
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first: " Game.EXE" and
  // "game.exe" both normalise to "game.exe" and one is kept.
  std::sort(cleaned.begin(), cleaned.end());
  cleaned.erase(std::unique(cleaned.begin(), cleaned.end()), cleaned.end());
  const std::size_t count = cleaned.size();
  {
    std::unique_lock lock(g_excluded_m);
    g_excluded = std::move(cleaned);
  }
  if (count > 0) KLOG_INFO("[APP-CAPTURE] Applications turned off by the user count={}", count);

  // Works from a copy, so no lock is held while the engine call runs.
  const std::vector<std::string> stored = excluded();
  const json::Value doc = policy_with(stored, kIdleCloseMsAtCreate);
  auto reply = invoke ? invoke("audio.set_source_policy", doc)
                      : std::unexpected(ops::OpError::engine("no engine to send the source policy to"));
  if (reply) {
    KLOG_INFO("[APP-CAPTURE] Source policy set at engine creation");
  } else if (reply.error().code() == ops::OpErrorCode::UnknownOp) {
    KLOG_DEBUG("[APP-CAPTURE] The engine library has no source policy; it uses its own lists");
  } else {
    KLOG_WARN("[APP-CAPTURE] The engine refused the source policy: {} code={}", reply.error().message(),
              ops::to_word(reply.error().code()));
  }
}

}  // namespace kavrel::client::audio::source_policy
