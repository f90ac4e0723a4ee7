#include "engine/tts/voice_out/voice_out_prefs.h"

#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "core/fs/read_file.h"
#include "core/json/pretty.h"
#include "core/json/record.h"
#include "core/log/log.h"

using kavrel::tts::voice_out::VoiceOutPrefs;

template <>
struct kavrel::json::Describe<VoiceOutPrefs> {
  using T = VoiceOutPrefs;
  static constexpr std::string_view name = "VoiceOutPrefs";
  static constexpr auto fields = std::tuple{field("enabled", &T::enabled).defaulted(),
                                            field("monitor", &T::monitor).defaulted(),
                                            field("device", &T::device),
                                            field("use_my_voice", &T::use_my_voice).defaulted(),
                                            field("voice", &T::voice),
                                            field("passthrough", &T::passthrough).defaulted(),
                                            field("output_language", &T::output_language)};
};
KAVREL_JSON_DEFINE(VoiceOutPrefs);

namespace kavrel::tts::voice_out {

namespace fs = std::filesystem;

namespace {
// Far above any preferences file; a larger one is not ours and reads as the defaults.
constexpr std::size_t kMaxPrefsBytes = std::size_t{1} << 20;
}  // namespace

std::filesystem::path prefs_path(const platform::PathEnv& env) {
  auto paths = platform::resolve_paths(env);
  const std::filesystem::path folder = paths ? paths->data_dir : std::filesystem::path(".") / "kavrel";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder / "voice_out_prefs.json";
}

std::filesystem::path prefs_path() { return prefs_path(platform::PathEnv::from_process()); }

fs::path prefs_temp_path(const fs::path& file, long pid) {
  fs::path temp = file;
  temp.replace_extension("json." + std::to_string(pid) + ".tmp");
  return temp;
}

VoiceOutPrefs load_prefs(const fs::path& file) {
  auto text = kavrel::fs::read_file(file, kMaxPrefsBytes);
  if (!text) return {};
  auto prefs = json::from_text<VoiceOutPrefs>(*text);
  return prefs ? std::move(*prefs) : VoiceOutPrefs{};
}

VoiceOutPrefs load_prefs() { return load_prefs(prefs_path()); }

void save_prefs(const fs::path& file, const VoiceOutPrefs& prefs) {
  std::error_code ignored;
  fs::create_directories(file.parent_path(), ignored);
  auto text = json::to_pretty_text(prefs);
  if (!text) {
    KLOG_WARN("[TTS] could not encode voice preferences: {}", text.error().text());
    return;
  }
  const fs::path temp = prefs_temp_path(file, static_cast<long>(::getpid()));
  std::string failure;
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (out) out.write(text->data(), static_cast<std::streamsize>(text->size()));
    if (out) out.close();
    if (!out) failure = "write " + temp.string() + ": " + std::generic_category().message(errno);
  }
  if (failure.empty()) {
    std::error_code renamed;
    fs::rename(temp, file, renamed);
    if (renamed) failure = "rename " + temp.string() + ": " + renamed.message();
  }
  if (!failure.empty()) {
    fs::remove(temp, ignored);
    KLOG_WARN("[TTS] could not save voice preferences: {}", failure);
  }
}

void save_prefs(const VoiceOutPrefs& prefs) { save_prefs(prefs_path(), prefs); }

std::mutex& prefs_lock() {
  static std::mutex lock;
  return lock;
}

void update_prefs(const std::function<void(VoiceOutPrefs&)>& change) {
  std::lock_guard lock(prefs_lock());
  const fs::path file = prefs_path();
  VoiceOutPrefs prefs = load_prefs(file);
  change(prefs);
  save_prefs(file, prefs);
}

VoiceOutPrefs read_prefs_locked() {
  std::lock_guard lock(prefs_lock());
  return load_prefs();
}

void persist_enabled(bool on) {
  update_prefs([on](VoiceOutPrefs& prefs) { prefs.enabled = on; });
}

}  // namespace kavrel::tts::voice_out
