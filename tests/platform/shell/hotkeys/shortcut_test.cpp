// Shortcut texts as the front end writes them, turned into the toolkit's
// accelerators, and the texts that are refused.

#include <gtest/gtest.h>

#include <string>

#include "platform/shell/hotkeys/fake_shortcuts.h"
#include "platform/shell/hotkeys/shortcut.h"

namespace hk = kavrel::platform::hotkeys;

// Each row is parsed once and checked in both output forms, which name keys differently. `Ctrl+7`
// gives the canonical `Ctrl+Digit7` but the accelerator `<Ctrl>7`, and `Alt+ArrowUp` gives
// `Alt+Up` and `<Alt>Up`.
TEST(ShortcutText, FrontEndNamesBecomeAccelerators) {
  struct Case {
    const char* text;
    const char* canonical;
    const char* accelerator;
  };
  // Letters are upper case in the canonical text and lower case in the accelerator even with
  // Shift, which stays a modifier of its own: `CommandOrControl+Shift+L` ends as `<Ctrl><Shift>l`.
  const Case cases[] = {
      // The front end's defaults.
      {"Alt+T", "Alt+T", "<Alt>t"},
      {"Alt+Equal", "Alt+Equal", "<Alt>equal"},
      {"Alt+Minus", "Alt+Minus", "<Alt>minus"},
      // Modifier spellings and their order: the canonical text lists them Ctrl, Alt, Shift, Super.
      {"CommandOrControl+Shift+L", "Ctrl+Shift+L", "<Ctrl><Shift>l"},
      {"Shift+CmdOrCtrl+L", "Ctrl+Shift+L", "<Ctrl><Shift>l"},
      {"Control+Option+Meta+K", "Ctrl+Alt+Super+K", "<Ctrl><Alt><Super>k"},
      {"Super+Digit1", "Super+Digit1", "<Super>1"},
      {"ctrl+alt+t", "Ctrl+Alt+T", "<Ctrl><Alt>t"},
      // Key names.
      {"Ctrl+7", "Ctrl+Digit7", "<Ctrl>7"},
      {"Alt+KeyQ", "Alt+Q", "<Alt>q"},
      {"Ctrl+Numpad0", "Ctrl+Numpad0", "<Ctrl>KP_0"},
      {"Ctrl+NumpadAdd", "Ctrl+NumpadAdd", "<Ctrl>KP_Add"},
      {"Alt+BracketLeft", "Alt+BracketLeft", "<Alt>bracketleft"},
      {"Alt+Quote", "Alt+Quote", "<Alt>apostrophe"},
      {"Alt+Backquote", "Alt+Backquote", "<Alt>grave"},
      {"Shift+Space", "Shift+Space", "<Shift>space"},
      {"Alt+ArrowUp", "Alt+Up", "<Alt>Up"},
      {"Ctrl+PageDown", "Ctrl+PageDown", "<Ctrl>Page_Down"},
      {"Alt+Enter", "Alt+Enter", "<Alt>Return"},
      {"Alt+F", "Alt+F", "<Alt>f"},
      // Keys that work alone.
      {"F1", "F1", "F1"},
      {"F24", "F24", "F24"},
      {"f9", "F9", "F9"},
      {"Insert", "Insert", "Insert"},
      {"PageUp", "PageUp", "Page_Up"},
      {"ScrollLock", "ScrollLock", "Scroll_Lock"},
      {"Pause", "Pause", "Pause"},
      {"Delete", "Delete", "Delete"},
  };
  for (const auto& c : cases) {
    // All rows share the same assertions, so the trace is what names the failing row.
    SCOPED_TRACE(c.text);
    auto parsed = hk::parse_shortcut(c.text);
    // This must stop the test on failure, because the lines below dereference the result. The
    // error text is read only when there is no value.
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->text(), c.canonical);
    EXPECT_EQ(parsed->accelerator(), c.accelerator);
    // The canonical text reads back as the same shortcut.
    auto again = hk::parse_shortcut(parsed->text());
    ASSERT_TRUE(again.has_value());
    // Equality is on the parsed shortcut and not on its spelling: `Alt+KeyQ` and its canonical
    // `Alt+Q` have to compare equal.
    EXPECT_EQ(*again, *parsed);
  }
}

// Messages are compared whole, so a change of wording in the parser has to be made here too.
TEST(ShortcutText, MalformedTextsAreRefusedWithTheReason) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Names are not trimmed, so the space in `Alt+ T` is part of the unknown key. F0 and F25 lie
  // just outside the accepted F keys. `Alt+Option+T` counts as a repeat because Option is already
  // turned into Alt, and the message uses that canonical name.
  const Case cases[] = {
      {"", "the shortcut is empty"},
      {"Alt+", "a \"+\" without a key name beside it"},
      {"+T", "a \"+\" without a key name beside it"},
      {"Alt++T", "a \"+\" without a key name beside it"},
      {"Alt", "no key after the modifiers"},
      {"Ctrl+Shift", "no key after the modifiers"},
      {"Alt+Foo", "unknown key `Foo`"},
      {"Alt+ T", "unknown key ` T`"},
      {"Alt+F25", "unknown key `F25`"},
      {"Alt+F0", "unknown key `F0`"},
      {"Alt+T+O", "two keys, `T` and `O`; a shortcut has one"},
      {"T+Alt", "the modifier `Alt` comes after the key `T`"},
      {"Alt+Option+T", "the modifier `Alt` is given twice"},
      // A plain key would be taken from every other program.
      {"T", "`T` needs a modifier (Ctrl, Alt, Shift or Super); only the F keys, Insert, Home, End, PageUp, "
            "PageDown, Delete, Pause and ScrollLock work alone"},
      {"Space", "`Space` needs a modifier (Ctrl, Alt, Shift or Super); only the F keys, Insert, Home, End, "
                "PageUp, PageDown, Delete, Pause and ScrollLock work alone"},
      {"Digit1", "`Digit1` needs a modifier (Ctrl, Alt, Shift or Super); only the F keys, Insert, Home, End, "
                 "PageUp, PageDown, Delete, Pause and ScrollLock work alone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = hk::parse_shortcut(c.text);
    ASSERT_FALSE(parsed.has_value()) << parsed->text();
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// The stand-in behaves as the real facility does where the manager relies on it.
TEST(FakeGlobalShortcuts, RefusesDoublesAndUnknownReleasesAndPressesOnlyWhatItHolds) {
  hk::FakeGlobalShortcuts fake;
  int presses = 0;
  const auto alt_t = hk::parse_shortcut("Alt+T").value();
  ASSERT_TRUE(fake.register_shortcut(alt_t, [&](const hk::Shortcut&, hk::KeyState) { ++presses; }));
  // The double is found although the spelling differs, since both texts parse to the same
  // shortcut. The refused call leaves the first handler in place, as the press below still reaches
  // it.
  EXPECT_EQ(fake.register_shortcut(hk::parse_shortcut("alt+t").value(), nullptr).error(), "Alt+T is already registered");
  EXPECT_TRUE(fake.press("Alt+T"));
  EXPECT_FALSE(fake.press("Alt+M"));
  // Only the press of the held shortcut ran the handler; the one for Alt+M returned false and
  // added nothing.
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(fake.unregister(hk::parse_shortcut("Alt+M").value()).error(), "Alt+M is not registered");
  // One unknown entry makes the whole call report an error, yet the known entry is still released:
  // the list is empty afterwards and Alt+T can no longer be pressed.
  EXPECT_EQ(fake.unregister_all({alt_t, hk::parse_shortcut("Alt+M").value()}).error(), "Alt+M is not registered");
  EXPECT_TRUE(fake.registered().empty());
  EXPECT_FALSE(fake.press("Alt+T"));
}
