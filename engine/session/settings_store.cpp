/*
 * Keeps the session settings as one immutable record that is swapped whole, and works out from it
 * which languages each lane hears and which go to the local decoder. The answers in the tier
 * namespace read a settings record plus a Switches value, copied from process-wide state that the
 * setters change. Most build on one another: a multi-language set or a language pair gives the
 * recognition languages, and the lane languages fill in when both are empty. The same Switches
 * value is handed down the chain, so one answer does not mix two states of the switches.
 */
#include "engine/session/settings_store.h"

#include <algorithm>
#include <mutex>

#include "core/text/white_space.h"
#include "engine/asr/mode_selector.h"
#include "engine/asr/qwen/loader.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/pipeline/pipeline.h"

namespace kavrel::session {

SettingsStore::SettingsStore() : SettingsStore(Settings{}) {}

SettingsStore::SettingsStore(Settings initial) : current_(std::make_shared<const Settings>(std::move(initial))) {}

// The lock covers only the copy of the pointer. A reader's reference keeps its record alive after
// a later replace, so long work should use one returned record rather than call again midway.
std::shared_ptr<const Settings> SettingsStore::current() const {
  std::shared_lock r(lock_);
  return current_;
}

// The record is built before the exclusive lock is taken, so readers do not wait for the
// allocation. Nothing is merged: the last call wins with its whole record.
void SettingsStore::replace(Settings next) {
  auto fresh = std::make_shared<const Settings>(std::move(next));
  std::unique_lock w(lock_);
  current_ = std::move(fresh);
}

namespace settings {
std::shared_ptr<SettingsStore> new_store() { return std::make_shared<SettingsStore>(); }
}  // namespace settings

std::optional<std::string> lane_language(const std::optional<std::string>& code) {
  if (!code) return std::nullopt;
  if (*code == "auto") return code;
  if (lang::script_of_code(*code)) return std::string(lang::normalize_language_code("zh"));
  return std::string(lang::normalize_language_code(*code));
}

namespace tier {

namespace {

std::atomic<bool> g_legacy_session_tier{false};
// 0 none, 1 Simplified, 2 Traditional.
std::atomic<int> g_desktop_script{0};
// Guards g_qwen, because std::function members cannot be swapped atomically as the two switches
// above are.
std::mutex g_qwen_lock;
QwenLanguages g_qwen;

bool contains(const std::vector<std::string>& list, std::string_view code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

// An unset predicate answers no; calling an empty std::function would throw.
bool passes(const std::function<bool(std::string_view)>& test, std::string_view code) {
  return test && test(code);
}

std::string lower_ascii(std::string_view t) {
  std::string out(t);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Each switch is read on its own, so a setter running at the same time may show in one field and
// not yet in another. The predicates are copied under the lock and called later without it.
Switches Switches::current() {
  Switches sw;
  sw.legacy_session_tier = g_legacy_session_tier.load(std::memory_order_acquire);
  switch (g_desktop_script.load(std::memory_order_acquire)) {
    case 1: sw.desktop_script = lang::ZhScript::Simplified; break;
    case 2: sw.desktop_script = lang::ZhScript::Traditional; break;
    default: break;
  }
  std::lock_guard lock(g_qwen_lock);
  sw.qwen = g_qwen;
  return sw;
}

void set_legacy_session_tier(bool legacy) noexcept { g_legacy_session_tier.store(legacy, std::memory_order_release); }

void set_desktop_script(std::optional<lang::ZhScript> script) noexcept {
  int v = !script ? 0 : (*script == lang::ZhScript::Simplified ? 1 : 2);
  g_desktop_script.store(v, std::memory_order_release);
}

void set_qwen_languages(QwenLanguages languages) {
  std::lock_guard lock(g_qwen_lock);
  g_qwen = std::move(languages);
}

// Both predicates own their shared pointers and repeat the checks on every call, so a changed
// switch or a newly published backend counts without building them again. Null modes means no;
// null runtime leaves the answer to the installed model.
asr::stream::QwenLanguageSupport stream_qwen_support(std::shared_ptr<const asr::AsrModeSelector> modes,
                                                     std::shared_ptr<const asr::qwen::QwenRuntimeState> runtime) {
  auto served = [modes, runtime](bool extended) {
    return [modes, runtime, extended](std::string_view code) {
      if (!modes || !modes->prefer_qwen() || !asr::qwen::loader::llama_runtime_present()) return false;
      const Switches sw = Switches::current();
      if (!passes(extended ? sw.qwen.supported_extended : sw.qwen.supported, code)) return false;
      return (runtime && runtime->has_backend()) || asr::qwen::model_select::preferred_local_model();
    };
  };
  return {served(false), served(true)};
}

std::optional<std::string> primary_subtag(std::string_view code) {
  const auto cut = code.find_first_of("-_");
  std::string_view head = text::trim_white_space(code.substr(0, cut));
  if (head.empty() || head == "auto") return std::nullopt;
  return std::string(head);
}

bool is_standard(const Settings& s, const Switches& sw) {
  return s.models.asr_mode != "legacy" && !sw.legacy_session_tier;
}

bool multi_language_active(const Settings& s, const Switches& sw) {
  return s.languages.multi_language_enabled && !s.languages.recognition_languages.empty() && is_standard(s, sw);
}

// Gives the native language first and the desktop language second, or nothing unless the tier is
// standard, both are served and their primary subtags differ. "en-US" with "en-GB" gives an empty
// list, since both reduce to "en".
std::vector<std::string> qwen_language_pair(const Settings& s, const Switches& sw) {
  const auto& native = s.languages.native;
  const auto& desktop = s.languages.desktop_language;
  if (!is_standard(s, sw) || !passes(sw.qwen.supported, native) || !passes(sw.qwen.supported, desktop)) return {};
  const auto a = primary_subtag(native);
  const auto b = primary_subtag(desktop);
  if (a && b && lower_ascii(*a) == lower_ascii(*b)) return {};
  std::string second = desktop;
  if (lang::script_of_code(desktop) && sw.desktop_script == lang::ZhScript::Traditional) second = "zh-Hant";
  return {native, second};
}

std::vector<std::string> recognition_languages(const Settings& s, const Switches& sw) {
  std::vector<std::string> source =
      multi_language_active(s, sw) ? s.languages.recognition_languages : qwen_language_pair(s, sw);
  // Folds script variants, including the "zh-Hant" that qwen_language_pair may supply. Repeats are
  // not removed here.
  for (auto& code : source) {
    if (lang::script_of_code(code)) code = "zh";
  }
  return source;
}

std::vector<std::string> routed_languages(const Settings& s, const Switches& sw) {
  auto out = recognition_languages(s, sw);
  if (out.empty()) out = {s.languages.mic_language, s.languages.desktop_language};
  return out;
}

// Lane languages are appended only when missing, by exact text: recognition languages "en", "de"
// with microphone "fr" and desktop "en" give "en", "de", "fr".
std::vector<std::string> session_languages(const Settings& s, const Switches& sw) {
  auto out = routed_languages(s, sw);
  if (!contains(out, s.languages.mic_language)) out.push_back(s.languages.mic_language);
  if (!contains(out, s.languages.desktop_language)) out.push_back(s.languages.desktop_language);
  return out;
}

// Leaves enabled and included unset; until the caller fills both in, merge_lane_languages skips
// the lane.
LaneLists lane_language_lists(const Settings& s, const Switches& sw) {
  LaneLists lanes;
  if (multi_language_active(s, sw)) {
    lanes.mic.languages = s.languages.recognition_languages;
    lanes.desktop.languages = s.languages.recognition_languages;
  } else {
    lanes.mic.languages = {s.languages.mic_language};
    lanes.desktop.languages = {s.languages.desktop_language};
  }
  return lanes;
}

std::vector<std::string> merge_lane_languages(const LaneLists& lanes) {
  std::vector<std::string> out;
  for (const LaneList* lane : {&lanes.mic, &lanes.desktop}) {
    if (!lane->enabled.value_or(false) || !lane->included) continue;
    for (const auto& code : lane->languages) {
      if (code != "auto" && !contains(out, code)) out.push_back(code);
    }
  }
  return out;
}

std::vector<std::string> enabled_lane_languages(const Settings& s, bool mic, bool desktop, const Switches& sw) {
  auto lanes = lane_language_lists(s, sw);
  lanes.mic.enabled = mic;
  lanes.mic.included = true;
  lanes.desktop.enabled = desktop;
  lanes.desktop.included = true;
  return merge_lane_languages(lanes);
}

std::vector<std::string> waiting_lane_languages(const pipeline::Pipeline* pipeline, const Settings& s, bool mic,
                                                bool desktop, const Switches& sw) {
  auto lanes = lane_language_lists(s, sw);
  lanes.mic.enabled = mic;
  lanes.desktop.enabled = desktop;
  // Without a pipeline or its recognition engine, included stays false for both lanes and the
  // result is empty.
  if (pipeline != nullptr && pipeline->has_recognition_engine()) {
    lanes.mic.included = pipeline->has_qwen_lanes(true, false);
    lanes.desktop.included = pipeline->has_qwen_lanes(false, true);
  }
  return merge_lane_languages(lanes);
}

// The predicate sees the full code, but the list holds the lowercase primary subtag, so "en-US"
// and "EN-GB", if served, add a single "en".
void add_qwen_language(bool standard, std::vector<std::string>& list, std::string_view code, const Switches& sw) {
  const bool served = standard ? passes(sw.qwen.supported, code) : passes(sw.qwen.supported_extended, code);
  if (!served) return;
  auto subtag = primary_subtag(code);
  if (!subtag) return;
  std::string lowered = lower_ascii(*subtag);
  if (!contains(list, lowered)) list.push_back(std::move(lowered));
}

std::vector<std::string> qwen_languages(const Settings& s, bool standard, const Switches& sw) {
  std::vector<std::string> out;
  // The enabled list counts only once it differs from the default, so an untouched list adds no
  // languages; the routed ones are added either way.
  if (s.languages.enabled_languages != records::Settings::default_enabled_languages()) {
    for (const auto& code : s.languages.enabled_languages) add_qwen_language(standard, out, code, sw);
  }
  for (const auto& code : routed_languages(s, sw)) add_qwen_language(standard, out, code, sw);
  return out;
}

// Looks at the same codes as qwen_languages but takes the tier from the settings and switches
// instead of from the caller, and stops at the first served code.
bool language_routes_to_qwen(const Settings& s, bool blocked, const Switches& sw) {
  if (blocked) return false;
  const auto& test = is_standard(s, sw) ? sw.qwen.supported : sw.qwen.supported_extended;
  if (s.languages.enabled_languages != records::Settings::default_enabled_languages()) {
    for (const auto& code : s.languages.enabled_languages)
      if (passes(test, code)) return true;
  }
  for (const auto& code : routed_languages(s, sw))
    if (passes(test, code)) return true;
  return false;
}

std::vector<std::string> resource_languages(const Settings& s) { return enabled_lane_languages(s, true, true); }

}  // namespace tier

}  // namespace kavrel::session
