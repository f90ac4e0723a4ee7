#include "client/voice_out/prefs_store.h"

#include <optional>

#include "client/config/files.h"
#include "core/fs/read_file.h"
#include "core/log/log.h"

namespace kavrel::client::voice_out {

namespace {

constexpr std::size_t kMaxFileBytes = 1 << 20;

enum class Found { missing, unreadable, read };

// The file's preferences; an unreadable file is kept aside.
std::pair<Found, VoicePrefs> read_prefs(const std::filesystem::path& file) {
  auto text = fs::read_file(file, kMaxFileBytes);
  if (!text) {
    if (text.error().code == fs::FsErrc::not_found) return {Found::missing, {}};
    (void)config::keep_aside(file, "not a readable file");
    return {Found::unreadable, {}};
  }
  auto prefs = json::from_text<VoicePrefs>(*text);
  if (!prefs) {
    (void)config::keep_aside(file, prefs.error().text());
    return {Found::unreadable, {}};
  }
  return {Found::read, std::move(*prefs)};
}

VoicePrefs defaults() {
  VoicePrefs p;
  p.origin = kVoiceOriginApp;
  return p;
}

}  // namespace

VoicePrefs load_prefs(const std::filesystem::path& dir) {
  auto [found, prefs] = read_prefs(dir / kPrefsFileName);
  if (found == Found::read) return prefs;
  if (found == Found::unreadable) return defaults();

  auto [engine_found, carried] = read_prefs(dir / kEnginePrefsFileName);
  VoicePrefs out = defaults();
  if (engine_found == Found::read) {
    out = std::move(carried);
    out.origin = kVoiceOriginEngine;
  }
  if (auto saved = save_prefs(dir, out); !saved) KLOG_WARN("[VOICE-OUT] {} not written: {}", kPrefsFileName, saved.error());
  return out;
}

std::expected<void, std::string> save_prefs(const std::filesystem::path& dir, const VoicePrefs& prefs) {
  const std::string text = voice_prefs_file_text(prefs);
  if (text.empty()) return std::unexpected(std::string("the preferences hold text that is not UTF-8"));
  if (auto written = config::write_settings_file(dir, kPrefsFileName, text); !written)
    return std::unexpected(written.error().message());
  return {};
}

}  // namespace kavrel::client::voice_out
