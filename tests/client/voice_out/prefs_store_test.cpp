// The voice-out preferences on disk: which file is read, what is carried over
// from the engine's mirror, what is written, and that an unreadable file is
// kept aside rather than replaced.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "client/voice_out/prefs_store.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::client::voice_out {
namespace {

namespace stdfs = std::filesystem;

// Binary mode keeps the comparison byte for byte. A file that cannot be opened reads as an empty
// string, not as an error.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
// Replaces any earlier content. The temporary stream closes at the end of the statement, so the
// text is written before the code under test reads it.
void put(const stdfs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Returns the contents of the files kept aside, not their names, because only the start of the
// name is fixed. Comparing the result with a one-element list also proves that there is exactly
// one copy.
std::vector<std::string> aside(const stdfs::path& dir, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(std::string(name) + ".corrupt-")) out.push_back(slurp(e.path()));
  return out;
}

// The app's own file decides whenever it exists, even if it turns out unreadable; the engine's
// file supplies values just when the app has none. Each row checks the values, both files and the
// copies kept aside.
TEST(VoicePrefsStore, WhichFileIsReadAndWhatIsWritten) {
  struct Case {
    const char* name;
    const char* app_file;     // nullptr: missing
    const char* engine_file;  // nullptr: missing
    VoicePrefs expected;
    // When false, the app's file must be either untouched or, if it was kept aside, gone.
    bool app_file_written;           // voice_output.json written by the load
    const char* app_file_aside;      // kept aside, or nullptr
    const char* engine_file_aside;   // kept aside, or nullptr
  };
  VoicePrefs app_defaults;
  // Tells fresh defaults apart from an empty object in the app's file, which loads as a plain
  // VoicePrefs without this origin.
  app_defaults.origin = "app";
  VoicePrefs carried;
  carried.enabled = true;
  carried.device = "Speakers";
  // The load sets this itself: the engine file in that row claims the origin "app" and is
  // overruled.
  carried.origin = "engine";
  VoicePrefs own;
  // Nothing else is set, although the engine's file in the first of these rows says enabled: the
  // two files are not merged.
  own.voice = "v1";
  VoicePrefs engine_serena;
  engine_serena.enabled = true;
  engine_serena.voice = "serena";
  engine_serena.origin = "engine";
  // An unreadable app file gives defaults even beside a good engine file, and no new file is
  // written by the load. An unknown key such as "speed" does not make the engine's file
  // unreadable, but a value of the wrong type or trailing text does spoil a file.
  const Case cases[] = {
      {"nothing yet", nullptr, nullptr, app_defaults, true, nullptr, nullptr},
      {"the app's own file", R"({"voice":"v1"})", R"({"enabled":true})", own, false, nullptr, nullptr},
      {"an empty object", "{}", nullptr, VoicePrefs{}, false, nullptr, nullptr},
      {"carried over from the engine", nullptr, R"({"enabled":true,"device":"Speakers","origin":"app"})", carried,
       true, nullptr, nullptr},
      {"an unreadable app file", R"({"enabled":"yes"})", R"({"enabled":true})", app_defaults, false,
       R"({"enabled":"yes"})", nullptr},
      {"an unreadable engine file", nullptr, R"({"enabled":tr)", app_defaults, true, nullptr, R"({"enabled":tr)"},
      {"trailing characters", "{} x", nullptr, app_defaults, false, "{} x", nullptr},
      // The engine's copy beside the app's own file is the app's to keep: written again from it.
      {"the app's file beside an unreadable engine copy", R"({"voice":"v1"})", R"({"voice":)", own, false, nullptr,
       R"({"voice":)"},
      {"an engine key the app does not know", nullptr, R"({"enabled":true,"voice":"serena","speed":1.0})",
       engine_serena, true, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tmp = kavrel::testing::TempDir::create("voice-prefs-");
    ASSERT_TRUE(tmp.has_value());
    const stdfs::path dir = tmp->path();
    // A null pointer leaves the file missing, which is a different case from a file holding an
    // empty object.
    if (c.app_file) put(dir / kPrefsFileName, c.app_file);
    if (c.engine_file) put(dir / kEnginePrefsFileName, c.engine_file);
    // Has to exist before the load, which is when the message about a kept file is logged.
    kavrel::testing::CapturedLog log(log::Level::warn);
    EXPECT_EQ(prefs::load_or_migrate(dir).first, c.expected);
    if (c.app_file_written) {
      EXPECT_EQ(slurp(dir / kPrefsFileName), voice_prefs_file_text(c.expected));
    } else if (c.app_file && !c.app_file_aside) {
      EXPECT_EQ(slurp(dir / kPrefsFileName), c.app_file);  // untouched
    } else {
      // Reached when the file was moved aside: the load leaves its place empty until something is
      // saved.
      EXPECT_FALSE(stdfs::exists(dir / kPrefsFileName));
    }
    EXPECT_EQ(aside(dir, kPrefsFileName), c.app_file_aside ? std::vector<std::string>{c.app_file_aside}
                                                           : std::vector<std::string>{});
    EXPECT_EQ(aside(dir, kEnginePrefsFileName), c.engine_file_aside ? std::vector<std::string>{c.engine_file_aside}
                                                                    : std::vector<std::string>{});
    if (c.app_file_aside || c.engine_file_aside) {
      EXPECT_TRUE(log.contains("kept aside as"));
    }
    // Applies when the app has its own file: the engine's bad copy is moved away and a new one
    // written that carries the app's voice "v1".
    if (c.engine_file_aside && c.app_file) {
      EXPECT_NE(slurp(dir / kEnginePrefsFileName).find(R"("voice": "v1")"), std::string::npos)
          << slurp(dir / kEnginePrefsFileName);
    }
  }
}

// The number 7 as the voice makes the whole file unreadable, so the valid device beside it is not
// used either. The load moves the file away, which leaves the save nothing to overwrite.
TEST(VoicePrefsStore, ASaveAfterAnUnreadableFileLeavesItsBytesAside) {
  auto tmp = kavrel::testing::TempDir::create("voice-prefs-");
  ASSERT_TRUE(tmp.has_value());
  const stdfs::path dir = tmp->path();
  const std::string old = R"({"enabled": true, "device": "Headset", "voice": 7})";
  put(dir / kPrefsFileName, old);
  VoicePrefs loaded = prefs::load_or_migrate(dir).first;
  loaded.enabled = true;
  ASSERT_TRUE(prefs::save(dir, loaded).has_value());
  EXPECT_EQ(aside(dir, kPrefsFileName), std::vector<std::string>{old});
  // The second load finds the saved file and must return every field as saved, and the check
  // before it shows that the save added no further copy.
  EXPECT_EQ(prefs::load_or_migrate(dir).first, loaded);
}

TEST(VoicePrefsStore, OpeningSaysWhereTheValuesCameFrom) {
  struct Case {
    const char* name;
    const char* engine_file;  // nullptr: missing
    const char* message;      // nullptr: none
  };
  const Case cases[] = {
      {"nothing yet", nullptr, "[TTS] voice output settings start at defaults"},
      {"the engine's file", R"({"monitor":true})", "[TTS] voice output settings copied from the engine's file"},
  };
  // The other tests here capture from warn upwards; this one needs debug, so the logger is set up
  // with that filter before the first capture.
  log::LogOptions options;
  options.default_filter = "debug";
  options.filter_env = "KAVREL_TEST_LOG_UNUSED";
  options.to_stderr = false;
  ASSERT_TRUE(log::init(options));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tmp = kavrel::testing::TempDir::create("voice-prefs-");
    ASSERT_TRUE(tmp.has_value());
    if (c.engine_file) put(tmp->path() / kEnginePrefsFileName, c.engine_file);
    // Created before the store, because opening is what logs the message.
    kavrel::testing::CapturedLog log(log::Level::debug);
    PrefsStore store = PrefsStore::open(tmp->path());
    EXPECT_TRUE(log.contains(c.message));
    EXPECT_EQ(store.get().origin, c.engine_file ? std::optional<std::string>("engine") : std::optional<std::string>("app"));
  }
}

// An update changes the values in memory, writes the app's file and merges the known keys into the
// engine's. In the first row "enabled" turns from false to true while "speed" stays 1.1; in the
// second an array has no keys to keep and is replaced whole.
TEST(VoicePrefsStore, AnUpdateSavesBothFilesAndKeepsTheEnginesOtherKeys) {
  struct Case {
    const char* name;
    const char* engine_file;  // nullptr: missing
    // Compared as exact text, so the key order, the two-space indent and the final newline count
    // too. The origin is not among the mirrored keys.
    const char* mirrored;     // the engine's file after the update
  };
  const Case cases[] = {
      {"the engine's own keys kept", R"({"speed": 1.1, "enabled": false})",
       "{\n  \"device\": null,\n  \"enabled\": true,\n  \"monitor\": false,\n  \"output_language\": \"ja\",\n"
       "  \"passthrough\": false,\n  \"speed\": 1.1,\n  \"use_my_voice\": false,\n  \"voice\": null\n}\n"},
      {"not an object", "[1, 2]",
       "{\n  \"device\": null,\n  \"enabled\": true,\n  \"monitor\": false,\n  \"output_language\": \"ja\",\n"
       "  \"passthrough\": false,\n  \"use_my_voice\": false,\n  \"voice\": null\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tmp = kavrel::testing::TempDir::create("voice-prefs-");
    ASSERT_TRUE(tmp.has_value());
    const stdfs::path dir = tmp->path();
    // An app file that exists, even an empty object, keeps the engine's values from being carried
    // over, so the update starts from a plain VoicePrefs.
    put(dir / kPrefsFileName, "{}");
    put(dir / kEnginePrefsFileName, c.engine_file);
    PrefsStore store = PrefsStore::open(dir);
    store.update([](VoicePrefs& p) {
      p.enabled = true;
      p.output_language = "ja";
    });
    EXPECT_TRUE(store.get().enabled);
    EXPECT_EQ(slurp(dir / kEnginePrefsFileName), c.mirrored);
    EXPECT_EQ(slurp(dir / kPrefsFileName), voice_prefs_file_text(store.get()));
    // Loading from disk again must match the store's memory, so nothing is lost between the two.
    EXPECT_EQ(prefs::load_or_migrate(dir).first, store.get());
  }
}

TEST(VoicePrefsStore, AFailedSaveKeepsTheChangeInMemoryAndStillMirrors) {
  auto tmp = kavrel::testing::TempDir::create("voice-prefs-");
  ASSERT_TRUE(tmp.has_value());
  const stdfs::path dir = tmp->path();
  put(dir / kPrefsFileName, "{}");
  PrefsStore store = PrefsStore::open(dir);
  // The swap comes after opening, so the store loads from a normal file and just the save meets
  // the folder.
  stdfs::remove(dir / kPrefsFileName);
  stdfs::create_directory(dir / kPrefsFileName);  // a folder where the file goes: the rename fails
  kavrel::testing::CapturedLog log(log::Level::warn);
  store.update([](VoicePrefs& p) { p.passthrough = true; });
  EXPECT_TRUE(store.get().passthrough);
  EXPECT_TRUE(log.contains("[TTS] could not save voice output settings: "));
  // The mirror is written even though the app's own file could not be, so a failed save must not
  // end the update early.
  EXPECT_NE(slurp(dir / kEnginePrefsFileName).find("\"passthrough\": true"), std::string::npos);
}

TEST(VoicePrefsStore, AStoreWithoutAFolderWritesNothing) {
  auto tmp = kavrel::testing::TempDir::create("voice-prefs-");
  ASSERT_TRUE(tmp.has_value());
  const auto cwd = stdfs::current_path();
  // With an empty folder path, a file name joined to it would be relative and land in the working
  // directory. Moving to an empty folder makes such a stray write visible.
  stdfs::current_path(tmp->path());
  // Built directly instead of through open(), so no file is looked for and the values are the ones
  // passed in.
  PrefsStore store({}, prefs::defaults());
  store.update([](VoicePrefs& p) { p.monitor = true; });
  EXPECT_TRUE(store.get().monitor);
  EXPECT_TRUE(stdfs::is_empty(tmp->path()));
  // The working directory belongs to the whole process, so later tests would otherwise inherit the
  // temporary one. The checks above are EXPECTs, which do not return early and skip this.
  stdfs::current_path(cwd);
}

}  // namespace
}  // namespace kavrel::client::voice_out
