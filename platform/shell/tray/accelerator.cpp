/*
 * Turns an accelerator text such as "CmdOrCtrl+Shift+K" into modifier flags plus one key name in
 * the toolkit's spelling. The text is split at each plus sign: the last piece must be a key, and
 * the pieces before it must be modifiers, in whatever order. Case is ignored, but spaces are not
 * trimmed, so "Ctrl + A" is refused. One unknown piece makes the whole text fail; a partly read
 * accelerator is never returned.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell/tray/tray.h"

namespace kavrel::platform::shell::tray {

namespace {

// The unsigned char parameter matters: tolower is undefined for the negative values that bytes
// above 127 have where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Key names (lower case) and the characters that stand for themselves, with
// the toolkit's name of the key.
constexpr std::array<std::pair<std::string_view, std::string_view>, 56> kNamedKeys{{
    {"comma", "comma"},         {",", "comma"},
    {"period", "period"},       {".", "period"},
    {"minus", "minus"},         {"-", "minus"},
    {"equal", "equal"},         {"=", "equal"},
    {"slash", "slash"},         {"/", "slash"},
    {"backslash", "backslash"}, {"\\", "backslash"},
    {"semicolon", "semicolon"}, {";", "semicolon"},
    {"quote", "apostrophe"},    {"'", "apostrophe"},
    {"backquote", "grave"},     {"`", "grave"},
    {"bracketleft", "bracketleft"},   {"[", "bracketleft"},
    {"bracketright", "bracketright"}, {"]", "bracketright"},
    {"space", "space"},         {"tab", "Tab"},
    {"enter", "Return"},        {"return", "Return"},
    {"escape", "Escape"},       {"esc", "Escape"},
    {"backspace", "BackSpace"}, {"delete", "Delete"},
    {"insert", "Insert"},       {"home", "Home"},
    {"end", "End"},             {"pageup", "Page_Up"},
    {"pagedown", "Page_Down"},  {"up", "Up"},
    {"down", "Down"},           {"left", "Left"},
    {"right", "Right"},         {"arrowup", "Up"},
    {"arrowdown", "Down"},      {"arrowleft", "Left"},
    {"arrowright", "Right"},    {"pause", "Pause"},
    {"scrolllock", "Scroll_Lock"}, {"capslock", "Caps_Lock"},
    {"numlock", "Num_Lock"},    {"printscreen", "Print"},
    {"numpadadd", "KP_Add"},    {"numpadsubtract", "KP_Subtract"},
    {"numpadmultiply", "KP_Multiply"}, {"numpaddivide", "KP_Divide"},
    {"numpaddecimal", "KP_Decimal"},   {"numpadenter", "KP_Enter"},
}};

// Tries the forms from narrow to wide: a single letter or digit, then numbered names, then "key"
// plus a letter, then the table. Letters come out in lower case, so "A" and "KeyA" both give "a".
std::optional<std::string> key_name(std::string_view token) {
  if (token.empty()) return std::nullopt;
  if (token.size() == 1 && std::isalpha(static_cast<unsigned char>(token[0])))
    return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(token[0]))));
  if (token.size() == 1 && std::isdigit(static_cast<unsigned char>(token[0]))) return std::string(token);
  const std::string l = lower(token);
  // Reads a one or two digit number that fills the rest of the name: "f12" gives 12, while
  // "numpadadd" has too many characters left and falls through to the table.
  auto digits_after = [&](std::string_view prefix) -> std::optional<int> {
    if (!l.starts_with(prefix) || l.size() == prefix.size() || l.size() > prefix.size() + 2) return std::nullopt;
    int n = 0;
    for (char c : std::string_view(l).substr(prefix.size())) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    // One spelling per number: "f05" is refused, though "f5" is accepted.
    if (l.size() == prefix.size() + 2 && l[prefix.size()] == '0') return std::nullopt;
    return n;
  };
  // The reader lets two digits through, so the range is checked here: "digit10" yields 10 and is
  // refused.
  if (auto n = digits_after("digit"); n && *n <= 9) return std::to_string(*n);
  if (auto n = digits_after("numpad"); n && *n <= 9) return "KP_" + std::to_string(*n);
  if (auto n = digits_after("f"); n && *n >= 1 && *n <= 24) return "F" + std::to_string(*n);
  if (l.starts_with("key") && l.size() == 4 && std::isalpha(static_cast<unsigned char>(l[3])))
    return std::string(1, l[3]);
  for (const auto& [name, gdk] : kNamedKeys)
    if (name == l) return std::string(gdk);
  return std::nullopt;
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  // Less-or-equal, so that a trailing plus still adds an empty last piece. "A+" becomes "A" and
  // "", and fails; with a plain less-than it would pass as the key "a".
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) {
      tokens.push_back(text.substr(start));
      break;
    }
    if (plus == start && plus + 1 == text.size() && !tokens.empty()) {
      // "Ctrl++": the key is the plus sign itself; not a key of this syntax.
      return std::nullopt;
    }
    tokens.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  if (tokens.empty()) return std::nullopt;
  Accelerator acc;
  // Stops before the last piece, which is the key. A text without modifiers, such as "F5", skips
  // the loop and is valid; a repeated modifier just sets its flag again.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const std::string m = lower(tokens[i]);
    if (m == "ctrl" || m == "control" || m == "cmdorctrl" || m == "commandorcontrol" || m == "cmdorcontrol" ||
        m == "commandorctrl") {
      acc.ctrl = true;
    } else if (m == "shift") {
      acc.shift = true;
    } else if (m == "alt" || m == "option") {
      acc.alt = true;
    } else if (m == "super" || m == "cmd" || m == "command" || m == "meta") {
      acc.super = true;
    } else {
      return std::nullopt;
    }
  }
  auto key = key_name(tokens.back());
  if (!key) return std::nullopt;
  acc.key = std::move(*key);
  return acc;
}

}  // namespace kavrel::platform::shell::tray
