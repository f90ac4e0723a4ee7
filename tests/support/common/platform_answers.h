#pragma once
// The answers the engine and the application give on Linux for work only
// another platform can do: each text with the engine operations and the
// application commands allowed to answer it. The sweeps of every operation and
// every command fail on any other answer that says a service is missing, so a
// new such answer is either built away or added here with its reason (and to
// the README's list of what the product does not do on Linux).
#include <algorithm>
#include <cstddef>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kavrel::testing {

struct PlatformAnswer {
  // Held by the answer (commands may put their own words before it).
  std::string_view text;
  std::vector<std::string_view> ops;
  std::vector<std::string_view> commands;
  std::string_view why;
};

inline std::span<const PlatformAnswer> platform_answers() {
  static const std::vector<PlatformAnswer> kAnswers = {
      {"Xbox Game Bar is only available on Windows",
       {},
       {"gamebar_open_store", "gamebar_open_widget", "gamebar_open_settings", "gamebar_open_widget_store"},
       "the game bar is part of Windows"},
      {"the Steam client is not available on this platform",
       {},
       {"steam_get_web_auth_ticket", "steam_session_login", "steam_link_account"},
       "no Steam client runs beside the application here (a browser link ticket still links)"},
      {"Apple Translation is not available on this host",
       {"mt.apple_pair_status", "mt.apple_prepare_pair", "text.prepare_pair"},
       {"apple_mt_pair_status", "apple_mt_prepare_pair"},
       "the on-device translation of another operating system"},
      {"not supported on this platform",
       {"audio.turn_on_microphone"},
       {"turn_on_microphone_endpoint"},
       "no system switch turns a microphone on for an application here"},
      {"per-application desktop capture is not available on this platform",
       {},
       {"desktop_app_set_heard"},
       "desktop audio is the default output's monitor; there is no per-process loopback"},
      {"Automatic screen OCR is currently available on Windows",
       {"ocr.auto.start", "screen.start"},
       {},
       "the engine's own screen capture is the Windows one (the application feeds its own frames)"},
      {"DXGI capture requires Windows", {"ocr.auto.start"}, {}, "a Windows graphics interface"},
      {"Screen selection is currently available on Windows",
       {"ocr.auto.selection_open"},
       {},
       "the engine's own selection windows are the Windows ones (the application draws its own)"},
      {"This desktop has no settings page for",
       {},
       {"open_microphone_privacy_settings", "apple_mt_open_language_settings"},
       "only the settings programs of GNOME and KDE are known"},
  };
  return kAnswers;
}

// Texts that say a service is missing, is left to another platform, or has no body.
inline const std::regex& missing_service_text() {
  static const std::regex kMissing(
      "not available|not implemented|no body|not built|not supported|requires Windows|available on Windows|"
      "only available on|not installed|no [a-z ]+ installed",
      std::regex::icase);
  return kMissing;
}

// The platform answer `text` is, when `name` (an operation, or a command when `command`) may give it.
inline const PlatformAnswer* platform_answer(std::string_view name, std::string_view text, bool command) {
  for (const auto& answer : platform_answers()) {
    const auto& names = command ? answer.commands : answer.ops;
    if (text.find(answer.text) != std::string_view::npos && std::ranges::find(names, name) != names.end())
      return &answer;
  }
  return nullptr;
}

// The answers of a sweep that say a service is missing: the platform answers listed for the
// name are noted, any other fails the test that holds it.
struct MissingServiceVerdicts {
  explicit MissingServiceVerdicts(bool for_commands = false) : commands(for_commands) {}

  bool commands;  // the names are application commands, else engine operations
  std::set<std::string> met;  // the names that gave their platform answer
  std::ostringstream platform, missing;
  std::size_t flagged = 0;

  // Whether `text`, the answer of `name` to the call `how`, says a service is missing.
  bool judge(const std::string& name, const std::string& text, const std::string& how) {
    std::smatch said;
    if (!std::regex_search(text, said, missing_service_text())) return false;
    const auto from = std::max<std::ptrdiff_t>(0, said.position(0) - 60);
    const std::string line = "  " + name + " " + how + "\t" + text.substr(from, 160) + "\n";
    if (platform_answer(name, text, commands)) {
      met.insert(name);
      platform << line;
    } else {
      ++flagged;
      missing << line;
      ADD_FAILURE() << name << " " << how << " answers that a service is missing: " << text;
    }
    return true;
  }
};

}  // namespace kavrel::testing
