// Every state file of the application, in one table: a file its reader cannot
// use (torn, binary bytes, the wrong shape) is renamed aside with its bytes and
// logged before anything is written in its place, and a writer killed at the
// write leaves the old content, never an empty or torn file.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "client/audio/app_choices.h"
#include "client/config/api_override.h"
#include "client/config/asr_mode.h"
#include "client/config/settings_manager.h"
#include "client/obs_bridge/streaming.h"
#include "client/overlay/config_state.h"
#include "client/overlay/studio_store.h"
#include "client/secure_packs/pack_state.h"
#include "client/telemetry/queue_budget.h"
#include "client/updater/install_id.h"
#include "client/voice_out/prefs_store.h"
#include "platform/shell/store/store.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::client {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// A file that cannot be opened reads as an empty string, the same as an empty file. Binary mode
// keeps the bytes as they are.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
// Replaces existing content. The temporary stream closes at the end of the statement, so the bytes
// are in the file when the call returns.
void put(const stdfs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// One state file: its name in the folder, what its reader does at start-up and
// a write of new content (`round` makes each one differ from the last).
struct StateFile {
  const char* name;
  // Results are discarded by the rows, since the tests judge a reader by the folder and the log it
  // leaves.
  std::function<void(const stdfs::path& dir)> read;
  // Returns nothing, which the ASSERT macros in the rows need. A failed one leaves just that
  // writer, and the test calling it goes on.
  std::function<void(const stdfs::path& dir, int round)> write;
  const char* wrong_shape;  // JSON the reader cannot use; nullptr when it takes any JSON
  bool makes_folder = true;  // reading or writing creates the folder (otherwise the data folder's resolver does)
};

// Each test walks this whole table, so a row added here is put through all the checks of the loops
// below.
std::vector<StateFile> state_files() {
  using overlay::OverlayConfigState;
  using overlay::StudioSync;
  // One object works on both studio files, so the presets row and the sync row share this helper.
  // The rows capture it by copy because they outlive this function.
  auto studio = [](const stdfs::path& dir) {
    return StudioSync::create(
        StudioSync::Files{dir / "overlay_studio_presets.json", dir / "overlay_studio_sync.json", {}});
  };
  return {
      {"streaming.json", [](const stdfs::path& dir) { (void)obs_bridge::persist::load(dir); },
       [](const stdfs::path& dir, int round) {
         // Round 1 stores false and 40001, round 2 stores true and 40002, so the two contents
         // differ in more than one field.
         StreamingPrefs prefs{round % 2 == 0, std::string(kToken), static_cast<std::uint16_t>(40000 + round)};
         ASSERT_TRUE(obs_bridge::persist::save(dir, prefs).has_value());
       },
       R"([true, "0123456789abcdef0123456789abcdef", null])"},
      {"overlay_config.json", [](const stdfs::path& dir) { (void)OverlayConfigState::open(dir / "overlay_config.json"); },
       [](const stdfs::path& dir, int round) {
         Json stored;
         OverlayConfigState::open(dir / "overlay_config.json")->set(Json{{"mode", "subtitle"}, {"round", round}}, stored);
       },
       nullptr, false},
      {"install.json", [](const stdfs::path& dir) { (void)install_id::load_or_create(dir); },
       [](const stdfs::path& dir, int round) {
         install_id::InstallRecord record;
         record.install_id = "11111111-2222-4333-8444-555555555555";
         record.created_at = "2026-01-01T00:00:00+00:00";
         // The one field that changes with the round; the id and the time stay fixed.
         record.last_seen_seq = static_cast<std::uint64_t>(round);
         ASSERT_TRUE(install_id::write(dir / "install.json", record).has_value());
       },
       R"({"version": 1})"},
      {"overlay_studio_presets.json", [studio](const stdfs::path& dir) { (void)studio(dir); },
       [studio](const stdfs::path& dir, int round) { studio(dir)->set_presets(Json::array({Json{{"id", round}}})); },
       R"({"id": "p1", "name": "Mine"})", false},
      {"overlay_studio_sync.json", [studio](const stdfs::path& dir) { (void)studio(dir); },
       [studio](const stdfs::path& dir, int round) {
         // The round goes into the editor's name, so round 1 marks the file with "editor-1".
         studio(dir)->update_sidecar(overlay::sidecar_change::MarkDirty{"editor-" + std::to_string(round)});
       },
       R"({"user_id": "u1", "version": "3"})", false},
      {"desktop_apps.json", [](const stdfs::path& dir) { (void)audio::app_choices::load_from(dir); },
       [](const stdfs::path& dir, int round) {
         audio::app_choices::Choices choices;
         choices.turned_off.push_back({"game" + std::to_string(round) + ".exe", std::nullopt});
         ASSERT_TRUE(audio::app_choices::save_to(dir, choices).has_value());
       },
       "[]"},
      {"config.json", [](const stdfs::path& dir) { (void)config::SettingsManager(dir / "config.json").load(); },
       [](const stdfs::path& dir, int round) {
         config::Config c = config::Config::defaults();
         c.audio.mic_device_id = "mic-" + std::to_string(round);
         ASSERT_TRUE(config::SettingsManager(dir / "config.json").save(c).has_value());
       },
       "[]"},
      {"api_override.json", [](const stdfs::path& dir) { (void)config::api_override::read(dir); },
       [](const stdfs::path& dir, int round) {
         // Two values alternate: round 1 writes Staging and round 2 writes Production.
         const auto env = round % 2 == 0 ? config::Environment::Production : config::Environment::Staging;
         ASSERT_TRUE(config::api_override::write(dir, env).has_value());
       },
       R"({"environment": 7})"},
      {"asr_mode.json", [](const stdfs::path& dir) { (void)config::asr_mode_persist::read(dir); },
       [](const stdfs::path& dir, int) {
         // The round is not used here: every write stores the same two values.
         ASSERT_TRUE(config::asr_mode_persist::write(dir, "standard", "sherpa-local").has_value());
       },
       "[]"},
      {"voice_output.json", [](const stdfs::path& dir) { (void)voice_out::prefs::load_or_migrate(dir); },
       [](const stdfs::path& dir, int round) {
         VoicePrefs prefs;
         prefs.voice = "voice-" + std::to_string(round);
         ASSERT_TRUE(voice_out::prefs::save(dir, prefs).has_value());
       },
       R"({"enabled": "yes"})"},
      {"queue_state.json", [](const stdfs::path& dir) { (void)telemetry::read_budget(dir); },
       [](const stdfs::path& dir, int round) {
         ASSERT_TRUE(telemetry::write_budget(dir, DailyBudget{"2026-03-01", static_cast<std::uint32_t>(round)}));
       },
       R"({"today_date": "2026-03-01", "today_count": -1})"},
      {"state.json", [](const stdfs::path& dir) { (void)secure_packs::read_pack_state(dir); },
       [](const stdfs::path& dir, int round) {
         ops::records::PackState state;
         // The round is part of the key, so round 1 writes the pack "ocr_chat/g1" and round 2
         // writes "ocr_chat/g2".
         state.packs["ocr_chat/g" + std::to_string(round)] = {"1", "p", "ocr_chat", "s", 1, {"chat.json"}, 0};
         ASSERT_TRUE(secure_packs::write_pack_state(dir, state).has_value());
       },
       R"({"schema": 1, "packs": {"ocr_chat/g1": {"version": "1"}}})"},
      {"settings.json", [](const stdfs::path& dir) { (void)platform::shell::open_json_store(dir / "settings.json"); },
       [](const stdfs::path& dir, int round) {
         auto store = platform::shell::open_json_store(dir / "settings.json");
         // Must stop here on failure, because the next line dereferences the store.
         ASSERT_TRUE(store.has_value());
         ASSERT_TRUE((*store)->set("round", std::to_string(round)).has_value());
         ASSERT_TRUE((*store)->save().has_value());
       },
       "[1, 2]"},
  };
}

// Finds the copies by prefix, such as "config.json.corrupt-" and whatever follows, so the tests do
// not depend on how the rest of the name is formed. The order of the result is unspecified, and a
// missing folder throws.
std::vector<stdfs::path> aside_copies(const stdfs::path& dir, std::string_view name) {
  std::vector<stdfs::path> out;
  for (const auto& e : stdfs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(std::string(name) + ".corrupt-")) out.push_back(e.path());
  return out;
}

TEST(StateFiles, AnUnusableFileIsKeptAsideAndLoggedBeforeAnythingReplacesIt) {
  for (const StateFile& f : state_files()) {
    struct Content {
      const char* what;
      // A string with its own length, since the binary content holds zero bytes that would end a C
      // string early.
      std::string bytes;
    };
    std::vector<Content> contents = {
        {"torn", R"({"enabled": true, "tok)"},
        {"binary", std::string("\x00\x9f\xff\xfe\x01kavrel\x00\x80", 12)},
    };
    // A row with a null shape accepts any JSON, so it is tested with the torn and the binary
    // content alone.
    if (f.wrong_shape) contents.push_back({"wrong shape", f.wrong_shape});
    for (const Content& c : contents) {
      SCOPED_TRACE(std::string(f.name) + ", " + c.what);
      // A new folder for every content, so that copies from an earlier round cannot be counted.
      auto tmp = kavrel::testing::TempDir::create("kavrel-state-");
      ASSERT_TRUE(tmp.has_value()) << tmp.error();
      const stdfs::path dir = tmp->path();
      put(dir / f.name, c.bytes);

      // Has to exist before the reader runs, as the warning is logged during the read.
      kavrel::testing::CapturedLog log(log::Level::warn);
      f.read(dir);
      auto aside = aside_copies(dir, f.name);
      EXPECT_EQ(aside.size(), 1u);
      // Moves on to the next content instead of ending the test, so one broken reader does not
      // hide the others; it also guards the `aside[0]` below.
      if (aside.size() != 1) continue;
      EXPECT_EQ(slurp(aside[0]), c.bytes);
      EXPECT_TRUE(log.contains(aside[0].string())) << "the log names where the file went";

      // Whatever the application writes next lands beside it, not over it.
      f.write(dir, 1);
      // Some writers open the file again before they write. That must find nothing left to set
      // aside, so the count stays at one.
      EXPECT_EQ(aside_copies(dir, f.name).size(), 1u);
      EXPECT_EQ(slurp(aside[0]), c.bytes);
      // Together with the check above, this shows that the new content went to the original name
      // and the old bytes stayed in the copy.
      EXPECT_NE(slurp(dir / f.name), c.bytes);
    }
  }
}

TEST(StateFiles, ASecondUnusableFileDoesNotReplaceTheFirstOneKeptAside) {
  for (const StateFile& f : state_files()) {
    SCOPED_TRACE(f.name);
    auto tmp = kavrel::testing::TempDir::create("kavrel-state-");
    ASSERT_TRUE(tmp.has_value()) << tmp.error();
    const stdfs::path dir = tmp->path();
    put(dir / f.name, "{first");
    f.read(dir);
    // Both reads follow each other at once, so the name of the copy has to be unique even within a
    // short time; otherwise the second rename would replace the first copy.
    put(dir / f.name, "{second");
    f.read(dir);
    std::vector<std::string> kept;
    for (const auto& p : aside_copies(dir, f.name)) kept.push_back(slurp(p));
    // Compared without order, because a directory listing has none.
    EXPECT_THAT(kept, ::testing::UnorderedElementsAre("{first", "{second"));
  }
}

unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  // The mask drops the file type and keeps the permission and special bits, so a regular file with
  // mode 0100600 gives 0600. On failure the result is a value that no masked mode can equal, so a
  // missing file fails the comparison.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffffffffu;
}

TEST(StateFiles, TheirFoldersAreCreatedPrivateAndTheFilesReadableByTheUserOnly) {
  for (const StateFile& f : state_files()) {
    SCOPED_TRACE(f.name);
    auto tmp = kavrel::testing::TempDir::create("kavrel-state-");
    ASSERT_TRUE(tmp.has_value()) << tmp.error();
    // Two levels that do not exist yet, to check that the parent folder is created private as well
    // and not just the last one.
    const stdfs::path dir = tmp->path() / "kavrel" / "updater";
    // For these rows the test makes the folder itself, so its mode says nothing about the code;
    // the mode of the file is still checked.
    if (!f.makes_folder) stdfs::create_directories(dir);
    f.read(dir);
    f.write(dir, 1);
    if (f.makes_folder) {
      EXPECT_EQ(mode_of(dir), 0700u);
      EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
    }
    EXPECT_EQ(mode_of(dir / f.name), 0600u);
  }
}

TEST(StateFiles, TheUpdaterFolderLeftOpenByAnEarlierVersionIsClosed) {
  auto tmp = kavrel::testing::TempDir::create("kavrel-state-");
  ASSERT_TRUE(tmp.has_value()) << tmp.error();
  const stdfs::path dir = tmp->path() / "updater";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // `mkdir` filters its mode through the umask. Under a umask of 077 the folder would already be
  // 0700 and the check below would prove nothing, so the mode is set again explicitly.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(install_id::load_or_create(dir).has_value());
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "install.json"), 0600u);
}

// The writer runs in a child process whose file-size limit makes the kernel
// kill it (SIGXFSZ) at the write itself: with nothing written, or after the
// first bytes. Whatever the writer does, the file must still hold the old content.
TEST(StateFilesDeathTest, AWriterKilledAtTheWriteLeavesTheOldContent) {
  // "fast": the child is a fork of this process and writes in this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const StateFile& f : state_files()) {
    // With 0 the first byte is already refused. With 9, a longer write can put down nine bytes,
    // and the attempt to go on raises the signal.
    for (rlim_t limit : {rlim_t{0}, rlim_t{9}}) {
      SCOPED_TRACE(std::string(f.name) + ", killed after " + std::to_string(limit) + " bytes");
      auto tmp = kavrel::testing::TempDir::create("kavrel-state-");
      ASSERT_TRUE(tmp.has_value()) << tmp.error();
      const stdfs::path dir = tmp->path();
      // The old content is written here in the parent, where no limit applies.
      f.write(dir, 1);
      const std::string old = slurp(dir / f.name);
      // Content that fits within the limit would not show a write being cut off, so the old
      // content has to be longer than the limit.
      ASSERT_GT(old.size(), limit);

      // Runs in the forked child alone, so the limits set in it do not affect the test process.
      auto killed_at_the_write = [&f, &dir, limit] {
        // Both values are zero, which keeps the killed child from leaving a core file behind.
        const struct rlimit no_core {};
        ::setrlimit(RLIMIT_CORE, &no_core);
        // The soft limit is the one the kernel enforces; the hard limit stays unlimited.
        const struct rlimit small {limit, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &small);
        f.write(dir, 2);
        // Reached just when the signal did not come, and exit code 0 then fails the expectation.
        // `_Exit` skips destructors and exit handlers, so the child does not clean up things that
        // belong to the parent, such as the temporary folder.
        std::_Exit(0);  // the write never reached the file
      };
      // The last argument accepts any error output, as just the way the child ended matters.
      EXPECT_EXIT(killed_at_the_write(), ::testing::KilledBySignal(SIGXFSZ), ::testing::_);
      // Parent and child share the folder on disk, so this reads what the killed writer really
      // left under the file's name.
      EXPECT_EQ(slurp(dir / f.name), old);
    }
  }
}

}  // namespace
}  // namespace kavrel::client
