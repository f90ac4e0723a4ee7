/*
 * Turns the voice preferences, the engine's status and the counters into one JSON document
 * describing voice output, and builds the arguments that switch the engine's binding on or off.
 * Status fields read here go through member() and a type check, so a missing or odd value ends as
 * a default instead of an exception. Language tags are trimmed and shortened before they are
 * compared with the spoken languages. The functions keep no state between calls and need no
 * particular order.
 */
#include "client/voice_out/status.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/voice_out/mod.h"
#include "client/voice_out/setup.h"

namespace kavrel::client::voice_out {

namespace {

// A plain ASCII test: it ignores the locale and accepts negative char values, which std::isspace
// does not allow.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

json::Value text_or_null(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// Null both for a missing key and for a value that is not an object, so callers need no check of
// their own first. The pointer leads into `v` and must not outlive it.
const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string engine_state(const json::Value& status) {
  const json::Value* state = member(status, "state");
  if (!state || !state->is_string()) return "idle";
  const auto& s = state->get_ref<const std::string&>();
  // Hot and warm both read as ready, failed and loading pass unchanged, and anything else, a
  // missing or non-text state included, is idle.
  if (s == "hot" || s == "warm") return "ready";
  if (s == "failed" || s == "loading") return s;
  return "idle";
}

// The language codes of a list in the engine's status (what is not a text is left out).
json::Value languages_at(const json::Value& status, std::string_view key) {
  json::Value out = json::Value::array();
  const json::Value* list = member(status, key);
  if (!list || !list->is_array()) return out;
  for (const auto& code : *list)
    if (code.is_string()) out.push_back(code);
  return out;
}

}  // namespace

json::Value status_doc(const VoicePrefs& prefs, const json::Value& status, const Counters& counters) {
  // `learning` may refer to this object, so it has to live as long as the lookups below.
  const json::Value empty = json::Value::object();
  const json::Value* learning_ptr = member(status, "learning");
  const json::Value& learning = learning_ptr ? *learning_ptr : empty;
  const json::Value* ready = member(learning, "ready");
  const bool my_voice_ready = ready && ready->is_boolean() && ready->get<bool>();
  json::Value progress;
  if (my_voice_ready) {
    progress = 1.0;
  } else {
    // Without a number the progress is 0; a number that is not finite leaves it null. A voice that
    // is ready never gets here and shows 1.0 whatever the engine reports.
    const json::Value* p = member(learning, "progress");
    const double value = p && p->is_number() ? p->get<double>() : 0.0;
    if (std::isfinite(value)) progress = value;
  }
  const json::Value* phase = member(learning, "phase");
  const char* learning_phase = my_voice_ready                                        ? "ready"
                               : phase && phase->is_string() && *phase == "validating" ? "verifying"
                                                                                       : "listening";
  const MissingIds missing = MissingIds::from_status(status);
  const char* missing_word = "nothing";
  // "cpu": what is missing is only this computer's voice that runs on the processor.
  const bool cpu_voice_missing =
      missing.runtime.empty() && missing.models == std::vector<std::string>{std::string(kPiperVoiceId)};
  std::uint64_t missing_bytes = 0;
  // With no runtime missing and kPiperVoiceId as the only missing model, the result is "models",
  // kPiperBytes and a missing_voice of "cpu". A second model id changes the size to kModelsBytes
  // and missing_voice to null; a missing runtime on top of models makes it "both" with kBothBytes.
  if (!missing.runtime.empty() && !missing.models.empty()) {
    missing_word = "both";
    missing_bytes = kBothBytes;
  } else if (!missing.models.empty()) {
    missing_word = "models";
    missing_bytes = cpu_voice_missing ? kPiperBytes : kModelsBytes;
  } else if (!missing.runtime.empty()) {
    missing_word = "runtime";
    missing_bytes = kRuntimeBytes;
  }
  return json::Value{{"enabled", prefs.enabled},
                     {"engine", engine_state(status)},
                     {"device", text_or_null(prefs.device)},
                     {"last_error", text_or_null(counters.last_error)},
                     {"spoken", counters.spoken},
                     {"skipped", counters.skipped},
                     {"monitor_enabled", prefs.monitor},
                     {"monitor_suppressed", false},
                     {"passthrough", prefs.passthrough},
                     {"output_language", text_or_null(prefs.output_language)},
                     {"passthrough_fed_ms", counters.passthrough_fed_ms},
                     {"passthrough_played_ms", counters.passthrough_played_ms},
                     {"passthrough_dropped_ms", counters.passthrough_dropped_ms},
                     {"voice", prefs.voice.value_or("default")},
                     {"use_my_voice", prefs.use_my_voice},
                     {"my_voice_ready", my_voice_ready},
                     {"learning_progress", progress},
                     {"learning_phase", learning_phase},
                     {"speed", static_cast<double>(kSpeakingSpeed)},
                     {"cable_present", counters.cable_present},
                     {"streamed_clips", counters.spoken},
                     {"presynth_hits", 0},
                     {"presynth_misses", 0},
                     {"missing", missing_word},
                     {"missing_bytes", missing_bytes},
                     {"missing_voice", cpu_voice_missing ? json::Value("cpu") : json::Value()},
                     {"local_languages", languages_at(status, "local_languages")},
                     {"cloud_languages", languages_at(status, "cloud_languages")}};
}

json::Value binding_args(const VoicePrefs& prefs, bool on) {
  // Switching off sends the flag alone; language and voice matter only when switching on.
  if (!on) return json::Value{{"enabled", false}};
  return json::Value{{"enabled", true},
                     {"stream", "mic"},
                     {"language", prefs.output_language.value_or("follow")},
                     {"voice", voice_ref(prefs.voice)},
                     {"speed", static_cast<double>(kSpeakingSpeed)},
                     {"presynth", true}};
}

json::Value voice_ref(const std::optional<std::string>& voice) {
  // An empty optional compares unequal to any text, so this test can come before the check for a
  // value.
  if (voice == "my_voice") return json::Value{{"learned", "my_voice"}};
  if (!voice || voice->empty() || *voice == "default") return json::Value{{"preset", kDefaultPreset}};
  return json::Value{{"preset", *voice}};
}

std::string base_lang(std::string_view tag) {
  tag = trim(tag);
  // Without a separator the whole tag stays, because substr() accepts npos as a length: " pt_BR"
  // becomes "pt" and "EN" becomes "en". Only ASCII letters are lowered, whatever the locale.
  tag = tag.substr(0, tag.find_first_of("_-"));
  std::string out(tag);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::expected<std::optional<std::string>, std::string> normalize_output_language(
    const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  const std::string_view trimmed = trim(*language);
  // A blank text counts as no choice and succeeds without a language, which binding_args() then
  // sends as "follow".
  if (trimmed.empty()) return std::nullopt;
  std::string base = base_lang(trimmed);
  if (std::ranges::find(kSpokenLanguages, base) != kSpokenLanguages.end()) return base;
  return std::unexpected("voice output cannot speak '" + std::string(trimmed) + "'");
}

bool mic_muted_in(const json::Value& state) {
  // Takes an object, or an array of at most two booleans with the microphone first. One wrong part
  // makes the whole answer false: [true, false] is muted, but [true, 1], [true, true, true] and an
  // object whose desktopMuted is a number are not, even with micMuted true.
  const json::Value* mic = nullptr;
  if (state.is_object()) {
    for (const char* key : {"micMuted", "desktopMuted"}) {
      const json::Value* v = member(state, key);
      if (v && !v->is_boolean()) return false;
    }
    mic = member(state, "micMuted");
  } else if (state.is_array()) {
    if (state.size() > 2) return false;
    for (const auto& v : state)
      if (!v.is_boolean()) return false;
    if (!state.empty()) mic = &state[0];
  } else {
    return false;
  }
  // A value found above has already been checked to be a boolean, so get() does not throw; no
  // value means not muted.
  return mic && mic->get<bool>();
}

}  // namespace kavrel::client::voice_out
