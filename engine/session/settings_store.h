#pragma once
// The session settings (languages and model choices the host last sent) in one
// shared holder, and the pure answers the session layer derives from them.
//
// Readers take a counted reference to the current immutable record; writers
// replace the whole record. No function here blocks or writes.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/lang/language_codes.h"
#include "core/records/settings.h"
#include "engine/asr/mode_selector.h"
#include "engine/asr/stream/model_selector.h"

namespace kavrel::pipeline {
class Pipeline;
}  // namespace kavrel::pipeline
namespace kavrel::asr::qwen {
class QwenRuntimeState;
}  // namespace kavrel::asr::qwen

namespace kavrel::session {

using Settings = records::EngineSettings;

class SettingsStore {
 public:
  // Holds the initial record (the records' defaults).
  SettingsStore();
  explicit SettingsStore(Settings initial);

  // The current record; it never changes after it is handed out.
  std::shared_ptr<const Settings> current() const;
  void replace(Settings next);

 private:
  mutable std::shared_mutex lock_;
  std::shared_ptr<const Settings> current_;
};

namespace settings {
std::shared_ptr<SettingsStore> new_store();
}  // namespace settings

// A lane's language as "session.set_languages" stores it: absent stays absent,
// "auto" is kept, Chinese of either script becomes "zh" (the lanes do not tell
// the scripts apart), anything else is normalised.
std::optional<std::string> lane_language(const std::optional<std::string>& code);

namespace tier {

// Which languages the local decoder serves, by primary subtag: the full set
// (Standard tier) and the set it serves even in the Legacy tier. Until the
// local decoder is part of the build both answer false for every code.
struct QwenLanguages {
  std::function<bool(std::string_view)> supported;
  std::function<bool(std::string_view)> supported_extended;
};

// The process-wide switches the answers below read.
struct Switches {
  // The busy-GPU choice of the run put the session in the Legacy tier.
  bool legacy_session_tier = false;
  // The script of the desktop side's Chinese, when one was stored.
  std::optional<lang::ZhScript> desktop_script;
  QwenLanguages qwen;

  // The switches as they stand now.
  static Switches current();
};

// Process-wide setters of the switches (single atomic stores).
void set_legacy_session_tier(bool legacy) noexcept;
void set_desktop_script(std::optional<lang::ZhScript> script) noexcept;
void set_qwen_languages(QwenLanguages languages);

// The languages the recognition engine sends to the local decoder: those the switches serve
// while `modes` prefers the decoder, the llama.cpp run-time is on the machine and the decoder
// can serve (a backend is published in `runtime`, or the selected model's decoder is installed).
asr::stream::QwenLanguageSupport stream_qwen_support(std::shared_ptr<const asr::AsrModeSelector> modes,
                                                     std::shared_ptr<const asr::qwen::QwenRuntimeState> runtime);

// Text before "-" or "_", trimmed; none for "auto" or an empty subtag.
std::optional<std::string> primary_subtag(std::string_view code);

bool is_standard(const Settings& s, const Switches& sw = Switches::current());
bool multi_language_active(const Settings& s, const Switches& sw = Switches::current());
std::vector<std::string> qwen_language_pair(const Settings& s, const Switches& sw = Switches::current());
std::vector<std::string> recognition_languages(const Settings& s, const Switches& sw = Switches::current());
std::vector<std::string> routed_languages(const Settings& s, const Switches& sw = Switches::current());
std::vector<std::string> session_languages(const Settings& s, const Switches& sw = Switches::current());

struct LaneList {
  std::optional<bool> enabled;
  bool included = false;
  std::vector<std::string> languages;
};
struct LaneLists {
  LaneList mic;
  LaneList desktop;
};

LaneLists lane_language_lists(const Settings& s, const Switches& sw = Switches::current());
std::vector<std::string> merge_lane_languages(const LaneLists& lanes);
std::vector<std::string> enabled_lane_languages(const Settings& s, bool mic, bool desktop,
                                                const Switches& sw = Switches::current());
// Lanes count only when the pipeline is present and their stream waits for the local decoder.
std::vector<std::string> waiting_lane_languages(const pipeline::Pipeline* pipeline, const Settings& s, bool mic,
                                                bool desktop, const Switches& sw = Switches::current());
void add_qwen_language(bool standard, std::vector<std::string>& list, std::string_view code,
                       const Switches& sw = Switches::current());
std::vector<std::string> qwen_languages(const Settings& s, bool standard, const Switches& sw = Switches::current());
// `blocked`: the capability check found required components missing.
bool language_routes_to_qwen(const Settings& s, bool blocked, const Switches& sw = Switches::current());
// The languages whose models are prepared before a start: those the lanes will hear (each lane's
// own, or the recognition languages in multi-language mode), microphone first, without repeats; a
// lane that detects its language names none, and the player's own language counts only where a
// lane hears it.
std::vector<std::string> resource_languages(const Settings& s);

}  // namespace tier

}  // namespace kavrel::session
