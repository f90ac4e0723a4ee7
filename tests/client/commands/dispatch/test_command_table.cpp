// The command table and the handler's name matching.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "client/commands/dispatch/registry.h"

namespace cmd = kavrel::commands;

// Pins the whole command table from several sides: names, lengths, kinds, bodies and serving
// subsystems, and then the lookup by name. The numbers depend on each other, so adding or removing
// a command means changing the total, the length histogram and the subsystem counts together, and
// the synchronous set too if the command is of that kind. The tests only read the table, so they
// may run in any order.
TEST(CommandTable, NamesAreUniqueSnakeCaseOfEightToThirtyNineBytes) {
  const auto table = cmd::command_table();
  ASSERT_EQ(table.size(), 233u);
  std::set<std::string_view> names;
  for (const auto& row : table) {
    // The insert reports false for a name already in the set, which is how a duplicate shows.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_GE(row.name.size(), 8u) << row.name;
    EXPECT_LE(row.name.size(), 39u) << row.name;
    EXPECT_TRUE(std::all_of(row.name.begin(), row.name.end(),
                            [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }))
        << row.name;
    // Every row is reachable through the handler's lookup, and finds itself.
    EXPECT_EQ(cmd::find_command(row.name), &row) << row.name;
  }
}

TEST(CommandTable, LengthHistogram) {
  // Maps a name's length in bytes to the number of commands of that length. The counts add up to
  // the 233 rows, and lengths that do not occur, such as 9, 10 and 30, must have no entry, since
  // the maps are compared whole.
  const std::map<std::size_t, int> expected = {
      {8, 1},   {11, 2},  {12, 5},  {13, 7},  {14, 7},  {15, 11}, {16, 14}, {17, 26},
      {18, 20}, {19, 20}, {20, 23}, {21, 17}, {22, 7},  {23, 21}, {24, 13}, {25, 14},
      {26, 12}, {27, 3},  {28, 4},  {29, 2},  {31, 2},  {32, 1},  {39, 1}};
  std::map<std::size_t, int> counted;
  for (const auto& row : cmd::command_table()) ++counted[row.name.size()];
  EXPECT_EQ(counted, expected);
  // The first and last rows are also the only names of 8 and of 39 bytes, the two ends of the
  // permitted range.
  EXPECT_EQ(cmd::command_table().front().name, "quit_app");
  EXPECT_EQ(cmd::command_table().back().name, "reload_hotwords_after_dictionary_change");
}

TEST(CommandTable, ExactlyTheTwentyOneSynchronousCommands) {
  const std::set<std::string_view> expected = {
      "acquisition_signup_params", "acquisition_track",        "arm_overlay_restore",
      "auto_ocr_cancel_region",    "auto_ocr_chat_config",     "close_auth_window",
      "cloud_auth_status",         "cloud_get_api_config",     "dev_switch_environment",
      "gamebar_guide_closed",      "get_platform_capabilities", "has_completed_onboarding",
      "list_system_fonts",         "mark_onboarding_completed", "message_feedback_sample_id",
      "overlay_auto_show_allowed", "overlay_restore_pending",  "reset_onboarding",
      "start_google_oauth",        "submit_message_feedback",  "window_close_handled"};
  // Collected from the rows and compared as a set, so a command that changes its kind fails in
  // either direction, while the order of rows does not matter.
  std::set<std::string_view> sync;
  for (const auto& row : cmd::command_table()) {
    if (row.kind == cmd::Kind::Sync) sync.insert(row.name);
    // Every row has a body, of the row's kind: none answers that its service is not available.
    if (row.kind == cmd::Kind::Sync) {
      // Exactly one of the two bodies is set, and it must be the one that the kind announces.
      EXPECT_NE(row.sync_body, nullptr) << row.name;
      EXPECT_EQ(row.async_body, nullptr) << row.name;
    } else {
      EXPECT_NE(row.async_body, nullptr) << row.name;
      EXPECT_EQ(row.sync_body, nullptr) << row.name;
    }
  }
  EXPECT_EQ(sync, expected);
}

TEST(CommandTable, CommandsPerServingSubsystem) {
  // These counts also add up to 233. A command moved from one subsystem to another keeps the total
  // but changes two entries.
  const std::map<cmd::Service, int> expected = {
      {cmd::Service::AppConfiguration, 1}, {cmd::Service::StartupShell, 3},   {cmd::Service::DispatchGlue, 2},
      {cmd::Service::TranslationEngine, 66}, {cmd::Service::OverlayTray, 33}, {cmd::Service::ScreenOcr, 15},
      {cmd::Service::VoiceOut, 17},        {cmd::Service::GameDetection, 11}, {cmd::Service::Account, 25},
      {cmd::Service::AppAudio, 7},         {cmd::Service::SettingsTools, 40}, {cmd::Service::Samples, 2},
      {cmd::Service::Telemetry, 2},        {cmd::Service::Updater, 9}};
  std::map<cmd::Service, int> counted;
  for (const auto& row : cmd::command_table()) ++counted[row.service];
  EXPECT_EQ(counted, expected);
  EXPECT_EQ(cmd::find_command("start_translation")->service, cmd::Service::TranslationEngine);
  // The name alone does not decide the subsystem: this tray command counts under the start-up
  // shell and not under the overlay and tray.
  EXPECT_EQ(cmd::find_command("tray_sync_state")->service, cmd::Service::StartupShell);
}

TEST(CommandTable, MatchIsExactAndCaseSensitive) {
  struct Case {
    // A std::string and not a C string, so that a name can carry a NUL byte. The nine-byte
    // quit_app case would otherwise end at its eighth byte and match.
    std::string name;
    bool found;
  };
  // The long cases sit on the upper limit: the 39-byte name is found, and the same name with an s
  // added has 40 bytes and is not. Spaces, capitals and hyphens are not normalised before
  // matching.
  const Case cases[] = {
      {"quit_app", true},
      {"Quit_app", false},
      {"quit_app ", false},
      {" quit_app", false},
      {"quit-app", false},
      {"QUIT_APP", false},
      {"quit_ap", false},                      // a prefix
      {"quit_appx", false},                    // an extension
      {"", false},
      {"quit_ap", false},                      // 7 bytes
      {std::string(40, 'a'), false},           // 40 bytes
      {"reload_hotwords_after_dictionary_change", true},
      {"reload_hotwords_after_dictionary_changes", false},
      {std::string("quit_app\0", 9), false},   // a trailing NUL byte
      {"listen", false},                       // the shell's own event plug-in commands
      {"unlisten", false},
      {"emit", false},
      {"emit_to", false},
      {"plugin:event|listen", false},
  };
  for (const auto& c : cases) {
    // The quotes in the failure message make leading and trailing spaces visible.
    EXPECT_EQ(cmd::find_command(c.name) != nullptr, c.found) << '"' << c.name << '"';
  }
}
