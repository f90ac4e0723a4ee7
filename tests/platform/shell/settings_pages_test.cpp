// The desktop settings pages: which program opens which page, started with an
// argument list.

#include "platform/shell/opener/settings_pages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::platform::shell {
namespace {

using Args = std::vector<std::string>;

// The desktop is given as a colon-separated list, and the rows pin how it is matched:
// "ubuntu:GNOME" counts as GNOME through its second entry, "kde" matches whatever its case, and
// "GNOME-Flashback" is not cut at the hyphen.
TEST(SettingsPages, EachDesktopOpensItsOwnSettingsProgram) {
  struct Row {
    SettingsPage page;
    const char* desktop;
    // Holds the program followed by its argument, or nullopt where no page is known, as for XFCE
    // and for an empty desktop name.
    std::optional<Args> command;
  };
  const Row rows[] = {
      {SettingsPage::Microphone, "GNOME", Args{"gnome-control-center", "microphone"}},
      {SettingsPage::Languages, "ubuntu:GNOME", Args{"gnome-control-center", "region"}},
      {SettingsPage::Languages, "KDE", Args{"systemsettings", "kcm_regionandlang"}},
      {SettingsPage::Microphone, "kde", Args{"systemsettings", "kcm_pulseaudio"}},
      {SettingsPage::Microphone, "XFCE", std::nullopt},
      {SettingsPage::Microphone, "", std::nullopt},
      {SettingsPage::Languages, "GNOME-Flashback", std::nullopt},  // whole entries only
  };
  for (const auto& row : rows) EXPECT_EQ(settings_page_command(row.page, row.desktop), row.command) << row.desktop;
}

TEST(SettingsPages, OpeningStartsTheProgramOrSaysWhyNot) {
  FakeSpawner spawner;
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  ASSERT_TRUE(open_settings_page(spawner, SettingsPage::Microphone).has_value());
  EXPECT_EQ(spawner.calls, (std::vector<Args>{{"gnome-control-center", "microphone"}}));

  // From here on a start fails with this text, which the expected error repeats after the page's
  // own sentence and a colon.
  spawner.start_result = std::unexpected(std::string("No such file or directory"));
  EXPECT_EQ(open_settings_page(spawner, SettingsPage::Languages).error(),
            "The settings page for languages and regions could not be opened: No such file or directory");

  ::setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
  EXPECT_EQ(open_settings_page(spawner, SettingsPage::Microphone).error(),
            "This desktop has no settings page for the microphone that Kavrel can open");
  // Two, because the failed start was recorded as well, while XFCE was turned down before the
  // spawner was asked.
  EXPECT_EQ(spawner.calls.size(), 2U);
  ::unsetenv("XDG_CURRENT_DESKTOP");
}

}  // namespace
}  // namespace kavrel::platform::shell
