#pragma once
// The pipeline's language tracker: the display language (the language
// results are shown in, which follows the user's native language) and the
// small per-language statistics file "language_usage.json" in the data
// folder.
//
// The tracker never fails outward: an absent or damaged file leaves the
// initial values, a failed write is logged and the values in memory stay.
// Any thread may call it. Changes and file writes run one at a time, so the
// live value, the stored value and the file agree, and the file (replaced
// atomically) is always one whole write.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/io.h"

namespace kavrel::platform {
struct PathEnv;
}

namespace kavrel::pipeline::language {

struct LanguageStats {
  std::uint64_t detection_count = 0;
  double audio_duration_secs = 0;
  std::uint64_t last_used = 0;
  friend bool operator==(const LanguageStats&, const LanguageStats&) = default;
};

// What the file holds. `languages` and `version` are carried from file to
// file unchanged; a file without "display_language" reads as "zh".
struct LanguageUsageData {
  std::map<std::string, LanguageStats> languages;
  std::uint32_t version = 0;
  std::string display_language;
  friend bool operator==(const LanguageUsageData&, const LanguageUsageData&) = default;
};

// The file's text: two-space indentation, keys in the order above.
std::string usage_file_text(const LanguageUsageData& data);

// <data folder>/language_usage.json; without a home folder,
// ./kavrel/language_usage.json.
std::filesystem::path usage_file_path(const platform::PathEnv& env);

class LanguageTracker {
 public:
  // A tracker writing to `store` (none: never writes), with the file's values
  // when it reads and parses.
  static std::shared_ptr<LanguageTracker> load(std::optional<std::filesystem::path> store);
  // The tracker a new pipeline starts with: loaded, then its display
  // language set to "en" (which writes the file at once).
  static std::shared_ptr<LanguageTracker> for_new_pipeline(std::optional<std::filesystem::path> store);

  // Writes the file once more.
  ~LanguageTracker();
  LanguageTracker(const LanguageTracker&) = delete;
  LanguageTracker& operator=(const LanguageTracker&) = delete;

  std::string display_language() const;
  LanguageUsageData usage() const;
  // Stores `code` as the display language, writes the file, logs it.
  void set_display_language(std::string_view code);
  // Writes the file when the tracker has a path; a failure is logged.
  void persist() const;

 private:
  explicit LanguageTracker(std::optional<std::filesystem::path> store) : store_(std::move(store)) {}
  // Under change_lock_.
  void write_file() const;

  std::optional<std::filesystem::path> store_;
  mutable std::shared_mutex usage_lock_;
  LanguageUsageData usage_;
  mutable std::shared_mutex display_lock_;
  std::string display_ = "en";
  // Held for a whole change or write (never inside the two value locks), so
  // changes and file writes happen one at a time and the file ends with the
  // last change.
  mutable std::mutex change_lock_;
};

// What the target language of a segment depends on.
struct TargetInputs {
  bool conversation_mode = false;
  bool from_microphone = false;
  std::string_view native;
  // The other players' language.
  std::string_view desktop;
  std::optional<std::string_view> detected;
  std::vector<std::string> recognition_languages;
  // The session stored the desktop language as Traditional Chinese.
  bool desktop_traditional = false;
};

// The language a segment is translated into: the native language outside
// conversation mode; in conversation mode the user's own speech goes into the
// other players' language, and a pair of recognition languages translates
// into the other language of the pair.
std::string resolve_target(const TargetInputs& in);

// The desktop-Traditional flag the session stored when its languages were set.
bool desktop_stored_traditional() noexcept;

}  // namespace kavrel::pipeline::language

KAVREL_JSON_DECLARE(kavrel::pipeline::language::LanguageStats);
KAVREL_JSON_DECLARE(kavrel::pipeline::language::LanguageUsageData);
