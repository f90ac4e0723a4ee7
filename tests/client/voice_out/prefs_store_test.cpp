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

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
void put(const stdfs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

std::vector<std::string> aside(const stdfs::path& dir, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(std::string(name) + ".corrupt-")) out.push_back(slurp(e.path()));
  return out;
}

TEST(VoicePrefsStore, WhichFileIsReadAndWhatIsWritten) {
  struct Case {
    const char* name;
    const char* app_file;     // nullptr: missing
    const char* engine_file;  // nullptr: missing
    VoicePrefs expected;
    bool app_file_written;           // voice_output.json written by the load
    const char* app_file_aside;      // kept aside, or nullptr
    const char* engine_file_aside;   // kept aside, or nullptr
  };
  VoicePrefs app_defaults;
  app_defaults.origin = "app";
  VoicePrefs carried;
  carried.enabled = true;
  carried.device = "Speakers";
  carried.origin = "engine";
  VoicePrefs own;
  own.voice = "v1";
  const Case cases[] = {
      {"nothing yet", nullptr, nullptr, app_defaults, true, nullptr, nullptr},
      {"the app's own file", R"({"voice":"v1"})", R"({"enabled":true})", own, false, nullptr, nullptr},
      {"an empty object", "{}", nullptr, VoicePrefs{}, false, nullptr, nullptr},
      {"carried over from the engine", nullptr, R"({"enabled":true,"device":"Speakers","origin":"app"})", carried,
       true, nullptr, nullptr},
      {"an unreadable app file", R"({"enabled":"yes"})", R"({"enabled":true})", app_defaults, false,
       R"({"enabled":"yes"})", nullptr},
      {"an unreadable engine file", nullptr, R"({"enabled":tr)", app_defaults, true, nullptr, R"({"enabled":tr)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tmp = kavrel::testing::TempDir::create("voice-prefs-");
    ASSERT_TRUE(tmp.has_value());
    const stdfs::path dir = tmp->path();
    if (c.app_file) put(dir / kPrefsFileName, c.app_file);
    if (c.engine_file) put(dir / kEnginePrefsFileName, c.engine_file);
    kavrel::testing::CapturedLog log(log::Level::warn);
    EXPECT_EQ(load_prefs(dir), c.expected);
    if (c.app_file_written) {
      EXPECT_EQ(slurp(dir / kPrefsFileName), voice_prefs_file_text(c.expected));
    } else if (c.app_file && !c.app_file_aside) {
      EXPECT_EQ(slurp(dir / kPrefsFileName), c.app_file);  // untouched
    } else {
      EXPECT_FALSE(stdfs::exists(dir / kPrefsFileName));
    }
    EXPECT_EQ(aside(dir, kPrefsFileName), c.app_file_aside ? std::vector<std::string>{c.app_file_aside}
                                                           : std::vector<std::string>{});
    EXPECT_EQ(aside(dir, kEnginePrefsFileName), c.engine_file_aside ? std::vector<std::string>{c.engine_file_aside}
                                                                    : std::vector<std::string>{});
    if (c.app_file_aside || c.engine_file_aside) {
      EXPECT_TRUE(log.contains("kept aside as"));
    }
  }
}

TEST(VoicePrefsStore, ASaveAfterAnUnreadableFileLeavesItsBytesAside) {
  auto tmp = kavrel::testing::TempDir::create("voice-prefs-");
  ASSERT_TRUE(tmp.has_value());
  const stdfs::path dir = tmp->path();
  const std::string old = R"({"enabled": true, "device": "Headset", "voice": 7})";
  put(dir / kPrefsFileName, old);
  VoicePrefs prefs = load_prefs(dir);
  prefs.enabled = true;
  ASSERT_TRUE(save_prefs(dir, prefs).has_value());
  EXPECT_EQ(aside(dir, kPrefsFileName), std::vector<std::string>{old});
  EXPECT_EQ(load_prefs(dir), prefs);
}

}  // namespace
}  // namespace kavrel::client::voice_out
