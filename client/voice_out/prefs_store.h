#pragma once
// The voice-out preferences on disk: "voice_output.json" in the application's
// data folder, first made from the engine's "voice_out_prefs.json" when it
// does not exist yet, and copied into the engine's file after every change
// (the engine reads it for its own voice output). PrefsStore keeps the values
// in memory; the controller owns the process's one store.

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "client/records/voice_prefs.h"

namespace kavrel::client::voice_out {

inline constexpr const char* kPrefsFileName = "voice_output.json";
inline constexpr const char* kEnginePrefsFileName = "voice_out_prefs.json";

namespace prefs {

// The application's data folder, the one the engine keeps voice_out_prefs.json
// in; "./kavrel" when there is no home folder.
std::filesystem::path default_dir();

// The defaults: everything off or none, origin "app".
VoicePrefs defaults();

enum class LoadOutcome { loaded, copied, defaults };

// The preferences of `dir`:
//  - voice_output.json when it reads (outcome loaded); an engine's file beside
//    it that does not read is kept aside and written again from it;
//  - when it exists but does not read: the defaults with origin "app" (loaded);
//    the unreadable file is kept aside ("voice_output.json.corrupt-<time>"), so
//    the next save does not replace the user's bytes, and nothing is written;
//  - when it does not exist: voice_out_prefs.json with origin "engine" when that
//    reads (copied), else the defaults (an unreadable one kept aside too);
//    voice_output.json is then written (a failure is logged).
std::pair<VoicePrefs, LoadOutcome> load_or_migrate(const std::filesystem::path& dir);

// Replaces voice_output.json of `dir` atomically; the error text on failure.
std::expected<void, std::string> save(const std::filesystem::path& dir, const VoicePrefs& prefs);

// Writes the seven preference keys into the engine's voice_out_prefs.json of
// `dir`, keeping every other key of it (a file that is not a JSON object is
// replaced by one), indented, keys in byte order; never "origin".
std::expected<void, std::string> save_engine_mirror(const std::filesystem::path& dir, const VoicePrefs& prefs);

}  // namespace prefs

class PrefsStore {
 public:
  // Loads (or migrates) the preferences of `dir`; logs where they came from.
  static PrefsStore open(std::filesystem::path dir);

  VoicePrefs get() const;
  // Applies `change` and, when the store has a folder, saves voice_output.json
  // and mirrors the engine's file (failures logged). The change stays in memory
  // whatever happened to the files. Holds the store's lock throughout.
  void update(const std::function<void(VoicePrefs&)>& change);

  const std::filesystem::path& dir() const noexcept { return dir_; }

  // Writes what the store holds to voice_output.json and the engine's file
  // (the folder made again when it is gone); whether both were written.
  bool write_back() const;

  PrefsStore(std::filesystem::path dir, VoicePrefs prefs) : dir_(std::move(dir)), prefs_(std::move(prefs)) {}
  PrefsStore(PrefsStore&& other) noexcept : dir_(std::move(other.dir_)), prefs_(std::move(other.prefs_)) {}

 private:
  std::filesystem::path dir_;
  mutable std::mutex lock_;
  VoicePrefs prefs_;
};

}  // namespace kavrel::client::voice_out
