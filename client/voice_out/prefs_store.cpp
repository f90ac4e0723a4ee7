/*
 * Reads, repairs and writes the voice output preferences as JSON and holds them in memory behind
 * one lock. PrefsStore::open goes through load_or_migrate, which tries the application's file
 * first and falls back to the engine's. After that, update and write_back push the values out
 * through save and then save_engine_mirror. read_prefs tells a missing file from an unreadable
 * one, and that difference decides whether anything is migrated. A failed write is logged or
 * returned as text and does not undo the values in memory.
 */
#include "client/voice_out/prefs_store.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "client/config/files.h"
#include "core/fs/read_file.h"
#include "core/log/log.h"

namespace kavrel::client::voice_out::prefs {

namespace {

// 1,048,576 bytes, the limit handed to both the preference reads and the read of the engine's file
// before mirroring.
constexpr std::size_t kMaxFileBytes = 1 << 20;

enum class Found { missing, unreadable, read };

// The file's preferences; an unreadable file is kept aside.
std::pair<Found, VoicePrefs> read_prefs(const std::filesystem::path& file) {
  auto text = fs::read_file(file, kMaxFileBytes);
  if (!text) {
    // Not found is the one error that counts as missing and so lets migration go on; other read
    // errors take the keep-aside path.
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

nlohmann::json text_or_null(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); }

std::expected<void, std::string> write(const std::filesystem::path& dir, const char* name, std::string_view text) {
  if (auto written = config::write_settings_file(dir, name, text); !written)
    return std::unexpected(written.error().message());
  return {};
}

}  // namespace

std::filesystem::path default_dir() {
  if (auto dir = config::data_dir()) return *dir;
  return std::filesystem::path(".") / "kavrel";
}

VoicePrefs defaults() {
  VoicePrefs p;
  p.origin = kVoiceOriginApp;
  return p;
}

std::pair<VoicePrefs, LoadOutcome> load_or_migrate(const std::filesystem::path& dir) {
  auto [found, prefs] = read_prefs(dir / kPrefsFileName);
  if (found == Found::read) {
    // The engine's copy is the application's to keep: one that does not read is kept aside
    // (and the player told) and written again from these preferences.
    if (read_prefs(dir / kEnginePrefsFileName).first == Found::unreadable) {
      // Reached for an unreadable engine file, not for a missing one, which is left missing until
      // the next update or write_back.
      if (auto mirrored = save_engine_mirror(dir, prefs); !mirrored)
        KLOG_WARN("[TTS] could not mirror voice output settings: {}", mirrored.error());
    }
    return {std::move(prefs), LoadOutcome::loaded};
  }
  if (found == Found::unreadable) return {defaults(), LoadOutcome::loaded};

  auto [engine_found, carried] = read_prefs(dir / kEnginePrefsFileName);
  VoicePrefs out = defaults();
  LoadOutcome outcome = LoadOutcome::defaults;
  if (engine_found == Found::read) {
    out = std::move(carried);
    // Set after the move, so it replaces whatever origin the engine's file carried.
    out.origin = kVoiceOriginEngine;
    outcome = LoadOutcome::copied;
  }
  // A failed write changes neither the values nor the outcome returned; the caller goes on with
  // them in memory.
  if (auto saved = save(dir, out); !saved) KLOG_WARN("[TTS] could not write voice output settings: {}", saved.error());
  return {std::move(out), outcome};
}

std::expected<void, std::string> save(const std::filesystem::path& dir, const VoicePrefs& prefs) {
  const std::string text = voice_prefs_file_text(prefs);
  // Empty text is the failure signal here. Returning before the write leaves the file on disk as
  // it was.
  if (text.empty()) return std::unexpected(std::string("the preferences hold text that is not UTF-8"));
  return write(dir, kPrefsFileName, text);
}

std::expected<void, std::string> save_engine_mirror(const std::filesystem::path& dir, const VoicePrefs& prefs) {
  nlohmann::json doc = nlohmann::json::object();
  if (auto text = fs::read_file(dir / kEnginePrefsFileName, kMaxFileBytes)) {
    // With exceptions off, bad JSON gives a discarded value, for which is_object() is false, so
    // doc stays the empty object.
    auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) doc = std::move(parsed);
  }
  doc["enabled"] = prefs.enabled;
  doc["monitor"] = prefs.monitor;
  // An unset optional is written as null rather than left out, so an old value in the engine's
  // file cannot survive.
  doc["device"] = text_or_null(prefs.device);
  doc["use_my_voice"] = prefs.use_my_voice;
  doc["voice"] = text_or_null(prefs.voice);
  doc["passthrough"] = prefs.passthrough;
  doc["output_language"] = text_or_null(prefs.output_language);
  std::string text;
  // dump throws when a string is not valid UTF-8, which may also come from a key kept from the
  // engine's file.
  try {
    text = doc.dump(2) + "\n";  // nlohmann::json keeps its keys in byte order
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(std::string("the preferences hold text that is not UTF-8"));
  }
  return write(dir, kEnginePrefsFileName, text);
}

}  // namespace kavrel::client::voice_out::prefs

namespace kavrel::client::voice_out {

PrefsStore PrefsStore::open(std::filesystem::path dir) {
  auto [loaded, outcome] = prefs::load_or_migrate(dir);
  switch (outcome) {
    case prefs::LoadOutcome::copied: KLOG_INFO("[TTS] voice output settings copied from the engine's file"); break;
    case prefs::LoadOutcome::defaults: KLOG_DEBUG("[TTS] voice output settings start at defaults"); break;
    case prefs::LoadOutcome::loaded: break;
  }
  return PrefsStore(std::move(dir), std::move(loaded));
}

VoicePrefs PrefsStore::get() const {
  std::lock_guard held(lock_);
  return prefs_;
}

bool PrefsStore::write_back() const {
  std::lock_guard held(lock_);
  // A store without a folder lives in memory alone, and reports false since nothing was written.
  if (dir_.empty()) return false;
  auto saved = prefs::save(dir_, prefs_);
  if (!saved) KLOG_WARN("[TTS] could not save voice output settings: {}", saved.error());
  // The mirror is tried even when the save failed, so one bad file does not hold back the other.
  auto mirrored = prefs::save_engine_mirror(dir_, prefs_);
  if (!mirrored) KLOG_WARN("[TTS] could not mirror voice output settings: {}", mirrored.error());
  return saved && mirrored;
}

void PrefsStore::update(const std::function<void(VoicePrefs&)>& change) {
  std::lock_guard held(lock_);
  // Runs with lock_ held, and std::mutex is not recursive: the callback must not call get, update
  // or write_back on this store.
  change(prefs_);
  if (dir_.empty()) return;
  if (auto saved = prefs::save(dir_, prefs_); !saved)
    KLOG_WARN("[TTS] could not save voice output settings: {}", saved.error());
  if (auto mirrored = prefs::save_engine_mirror(dir_, prefs_); !mirrored)
    KLOG_WARN("[TTS] could not mirror voice output settings: {}", mirrored.error());
}

}  // namespace kavrel::client::voice_out
