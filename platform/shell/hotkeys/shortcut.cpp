/*
 * Turns a shortcut text into modifier bits plus one key, and writes that parsed form back out as
 * canonical text or as an accelerator. parse_shortcut cuts the text at each "+" and offers every
 * token to modifier_of first and to key_of second. Both compare against fixed tables without
 * regard to case, and key_of also works out letters, digits and F keys by rule. Different
 * spellings of a shortcut end in the same bits and key name, which is what equality and text()
 * rely on.
 */
#include "platform/shell/hotkeys/shortcut.h"

#include <array>
#include <optional>

namespace kavrel::platform::hotkeys {

namespace {

// A table row pairs the name that users write and read with the one that ends up in accelerator().
// The two often differ, as with "Enter" and "Return".
struct KeyName {
  std::string_view name;    // canonical name
  std::string_view keysym;  // X keysym name
  bool standalone;          // may be used without a modifier
};

// Named keys other than letters, digits, F keys and numpad digits.
constexpr std::array kNamedKeys = {
    KeyName{"Space", "space", false},
    KeyName{"Enter", "Return", false},
    KeyName{"Tab", "Tab", false},
    KeyName{"Escape", "Escape", false},
    KeyName{"Backspace", "BackSpace", false},
    KeyName{"Insert", "Insert", true},
    KeyName{"Delete", "Delete", true},
    KeyName{"Home", "Home", true},
    KeyName{"End", "End", true},
    KeyName{"PageUp", "Page_Up", true},
    KeyName{"PageDown", "Page_Down", true},
    KeyName{"Pause", "Pause", true},
    KeyName{"ScrollLock", "Scroll_Lock", true},
    KeyName{"PrintScreen", "Print", false},
    KeyName{"ContextMenu", "Menu", false},
    KeyName{"Up", "Up", false},
    KeyName{"Down", "Down", false},
    KeyName{"Left", "Left", false},
    KeyName{"Right", "Right", false},
    KeyName{"Equal", "equal", false},
    KeyName{"Minus", "minus", false},
    KeyName{"BracketLeft", "bracketleft", false},
    KeyName{"BracketRight", "bracketright", false},
    KeyName{"Comma", "comma", false},
    KeyName{"Period", "period", false},
    KeyName{"Slash", "slash", false},
    KeyName{"Semicolon", "semicolon", false},
    KeyName{"Quote", "apostrophe", false},
    KeyName{"Backslash", "backslash", false},
    KeyName{"Backquote", "grave", false},
    KeyName{"NumpadAdd", "KP_Add", false},
    KeyName{"NumpadSubtract", "KP_Subtract", false},
    KeyName{"NumpadMultiply", "KP_Multiply", false},
    KeyName{"NumpadDivide", "KP_Divide", false},
    KeyName{"NumpadDecimal", "KP_Decimal", false},
    KeyName{"NumpadEnter", "KP_Enter", false},
    KeyName{"NumpadEqual", "KP_Equal", false},
};

// Other spellings of a named key.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kKeyAliases = {{
    {"ArrowUp", "Up"},
    {"ArrowDown", "Down"},
    {"ArrowLeft", "Left"},
    {"ArrowRight", "Right"},
    {"Return", "Enter"},
    {"Esc", "Escape"},
    {"Del", "Delete"},
    {"PrintScr", "PrintScreen"},
}};

// Several spellings share one bit, and the bit is all that is kept. "CmdOrCtrl" means Ctrl while
// "Cmd" means Super, so the whole token has to match, not just its beginning.
constexpr std::array<std::pair<std::string_view, Modifier>, 11> kModifiers = {{
    {"Ctrl", kCtrl},
    {"Control", kCtrl},
    {"CommandOrControl", kCtrl},
    {"CmdOrCtrl", kCtrl},
    {"Alt", kAlt},
    {"Option", kAlt},
    {"Shift", kShift},
    {"Super", kSuper},
    {"Meta", kSuper},
    {"Cmd", kSuper},
    {"Command", kSuper},
}};

// Folds ASCII letters only and does not depend on the locale; other bytes pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::optional<Modifier> modifier_of(std::string_view token) {
  for (const auto& [name, bit] : kModifiers)
    if (same(token, name)) return bit;
  return std::nullopt;
}

std::string_view modifier_name(Modifier bit) {
  switch (bit) {
    case kCtrl: return "Ctrl";
    case kAlt: return "Alt";
    case kShift: return "Shift";
    case kSuper: return "Super";
  }
  // Reached only for a value that is not exactly one of the four bits, such as a combination.
  return "";
}

// "1".."24" -> the number; anything else 0.
int small_number(std::string_view digits) {
  // Two digits at most keep the result at 99 or below, and refusing a leading zero means that
  // "F05" is no second spelling of "F5".
  if (digits.empty() || digits.size() > 2 || digits[0] == '0') return 0;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Owns its strings, unlike KeyName, because names such as "F5" or "Digit7" are put together on the
// spot and have no table entry to point into.
struct Key {
  std::string name;
  std::string keysym;
  bool standalone = false;
};

// Tries the spellings that follow a rule first, then the aliases, then the named keys. A token
// that fits none of them gives nullopt, which the parser reports as an unknown key.
std::optional<Key> key_of(std::string_view token) {
  if (token.size() == 1) {
    const char c = token[0];
    // The name is the capital and the keysym the small letter. Clearing bit 0x20 makes the
    // capital: 't' is 0x74 and becomes 0x54, which is 'T', while a capital stays as it is.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
      return Key{std::string(1, static_cast<char>(c & ~0x20)), std::string(1, lower(c)), false};
    if (c >= '0' && c <= '9') return Key{std::string("Digit") + c, std::string(1, c), false};
  }
  if (token.size() == 6 && same(token.substr(0, 5), "Digit") && token[5] >= '0' && token[5] <= '9')
    return Key{std::string("Digit") + token[5], std::string(1, token[5]), false};
  // "KeyT" is handled as the single character "T" by calling this function again, so both
  // spellings give the same key.
  if (token.size() == 4 && same(token.substr(0, 3), "Key")) return key_of(token.substr(3, 1));
  if (token.size() == 7 && same(token.substr(0, 6), "Numpad") && token[6] >= '0' && token[6] <= '9')
    return Key{std::string("Numpad") + token[6], std::string("KP_") + token[6], false};
  if (token.size() >= 2 && (token[0] == 'F' || token[0] == 'f')) {
    const int n = small_number(token.substr(1));
    // small_number lets through values up to 99, so the upper limit is checked here. "F25" gives
    // 25, falls through to the tables and is found in neither.
    if (n >= 1 && n <= 24) return Key{"F" + std::to_string(n), "F" + std::to_string(n), true};
  }
  // The second call looks up the canonical name. It goes no deeper, because no alias maps to a
  // name that is itself an alias.
  for (const auto& [alias, name] : kKeyAliases)
    if (same(token, alias)) return key_of(name);
  for (const auto& k : kNamedKeys)
    if (same(token, k.name)) return Key{std::string(k.name), std::string(k.keysym), k.standalone};
  return std::nullopt;
}

// Named apart from std::quoted, which argument lookup finds for a std::string.
std::string backquoted(std::string_view token) { return "`" + std::string(token) + "`"; }

}  // namespace

// The fixed order of the bits makes the text canonical: "shift+ctrl+t" parses to bits 4 and 1 and
// comes out as "Ctrl+Shift+T".
std::string Shortcut::text() const {
  std::string out;
  for (Modifier bit : {kCtrl, kAlt, kShift, kSuper}) {
    if (modifiers & bit) {
      out += modifier_name(bit);
      out += '+';
    }
  }
  return out + key;
}

// Same order as text(), but it ends in the keysym instead of the name, so Ctrl+Equal becomes
// "<Ctrl>equal".
std::string Shortcut::accelerator() const {
  std::string out;
  for (Modifier bit : {kCtrl, kAlt, kShift, kSuper}) {
    if (modifiers & bit) {
      out += '<';
      out += modifier_name(bit);
      out += '>';
    }
  }
  return out + keysym;
}

std::expected<Shortcut, std::string> parse_shortcut(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("the shortcut is empty"));
  Shortcut out;
  std::optional<Key> key;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    // For "Ctrl+T" the first "+" is at 4, so the token is "Ctrl" and start becomes 5; the next
    // search finds none and the token is the rest, "T".
    const std::string_view token = text.substr(start, plus == std::string_view::npos ? text.npos : plus - start);
    // Catches a "+" at either end as well as a doubled one. After "Ctrl+" start equals the length,
    // where substr still returns an empty view.
    if (token.empty()) return std::unexpected(std::string("a \"+\" without a key name beside it"));
    if (auto bit = modifier_of(token)) {
      if (key) return std::unexpected("the modifier " + backquoted(token) + " comes after the key " + backquoted(key->name));
      // Compares bits, not spellings, so "Ctrl+Control+T" is refused too.
      if (out.modifiers & *bit) return std::unexpected("the modifier " + backquoted(modifier_name(*bit)) + " is given twice");
      out.modifiers |= *bit;
    } else if (auto k = key_of(token)) {
      if (key) return std::unexpected("two keys, " + backquoted(key->name) + " and " + backquoted(k->name) + "; a shortcut has one");
      key = std::move(k);
    } else {
      return std::unexpected("unknown key " + backquoted(token));
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!key) return std::unexpected(std::string("no key after the modifiers"));
  // Checked once all tokens are read, because only then is it certain that no modifier was given.
  if (out.modifiers == 0 && !key->standalone)
    return std::unexpected(backquoted(key->name) +
                           " needs a modifier (Ctrl, Alt, Shift or Super); only the F keys, Insert, Home, End, "
                           "PageUp, PageDown, Delete, Pause and ScrollLock work alone");
  out.key = std::move(key->name);
  out.keysym = std::move(key->keysym);
  return out;
}

}  // namespace kavrel::platform::hotkeys
