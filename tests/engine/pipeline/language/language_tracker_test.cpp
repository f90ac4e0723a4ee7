// The language tracker and its usage file, the target language of a segment and the game that
// desktop capture follows.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/pipeline/language/game_capture.h"
#include "engine/pipeline/language/language_tracker.h"
#include "platform/paths/paths.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::pipeline::language {
namespace {

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p);
  out << text;
}

constexpr const char* kStats = R"({"detection_count": 3, "audio_duration_secs": 1.5, "last_used": 1700000000})";

TEST(LanguageTracker, LoadsWhatTheFileHolds) {
  const std::string ja_stats = std::string(R"({"ja": )") + kStats + "}";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::string display;
    std::string usage_display;
    std::uint32_t version;
    std::vector<std::string> lines;
  };
  const std::string loaded = "Loaded language usage data from ";
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "en", "", 0, {}},
      {"display language kept", R"({"languages": )" + ja_stats + R"(, "version": 2, "display_language": "ko"})", "ko",
       "ko", 2, {"Loaded display language from persistence: ko", loaded}},
      {"no display language reads as zh", R"({"languages": {}, "version": 1})", "zh", "zh", 1,
       {"Loaded display language from persistence: zh", loaded}},
      {"empty display language", R"({"languages": {}, "version": 1, "display_language": ""})", "en", "", 1, {loaded}},
      {"unknown keys skipped", R"({"languages": {}, "version": 4, "theme": "dark", "display_language": "vi"})", "vi",
       "vi", 4, {"Loaded display language from persistence: vi", loaded}},
      {"no version", R"({"languages": {}, "display_language": "ko"})", "en", "", 0, {}},
      {"no languages", R"({"version": 1, "display_language": "ko"})", "en", "", 0, {}},
      {"stats without last_used",
       R"({"languages": {"ja": {"detection_count": 1, "audio_duration_secs": 1}}, "version": 1})", "en", "", 0, {}},
      {"key given twice", R"({"languages": {}, "version": 1, "version": 2})", "en", "", 0, {}},
      {"language given twice",
       R"({"languages": {"ja": )" + std::string(kStats) + R"(, "ja": )" + kStats + R"(}, "version": 1})", "en", "",
       0, {}},
      {"not JSON", "{\"languages\": ", "en", "", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = *testing::TempDir::create();
    const auto path = dir.path() / "language_usage.json";
    if (c.file) write_text(path, *c.file);
    std::vector<std::string> lines;
    {
      testing::CapturedLog log(log::Level::info);
      auto tracker = LanguageTracker::load(path);
      EXPECT_EQ(tracker->display_language(), c.display);
      EXPECT_EQ(tracker->usage().display_language, c.usage_display);
      EXPECT_EQ(tracker->usage().version, c.version);
      lines = log.snapshot();
    }
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0U) << lines[i];
  }
}

TEST(LanguageTracker, WritesTheFileInItsFixedForm) {
  LanguageUsageData data;
  data.languages["ko"] = {2, std::numeric_limits<double>::infinity(), 5};
  data.languages["en"] = {7, 12.25, 1700000000};
  data.version = 3;
  data.display_language = "ja";
  EXPECT_EQ(usage_file_text(data),
            "{\n"
            "  \"languages\": {\n"
            "    \"en\": {\n"
            "      \"detection_count\": 7,\n"
            "      \"audio_duration_secs\": 12.25,\n"
            "      \"last_used\": 1700000000\n"
            "    },\n"
            "    \"ko\": {\n"
            "      \"detection_count\": 2,\n"
            "      \"audio_duration_secs\": null,\n"
            "      \"last_used\": 5\n"
            "    }\n"
            "  },\n"
            "  \"version\": 3,\n"
            "  \"display_language\": \"ja\"\n"
            "}");
  EXPECT_EQ(usage_file_text(LanguageUsageData{}),
            "{\n  \"languages\": {},\n  \"version\": 0,\n  \"display_language\": \"\"\n}");
}

// A new pipeline's tracker says "en" at once and keeps what else the file held.
TEST(LanguageTracker, ANewPipelineRewritesTheDisplayLanguage) {
  auto dir = *testing::TempDir::create();
  const auto path = dir.path() / "kavrel" / "language_usage.json";
  std::filesystem::create_directories(path.parent_path());
  write_text(path, std::string(R"({"languages": {"ja": )") + kStats + R"(}, "version": 6, "display_language": "ko"})");
  auto tracker = LanguageTracker::for_new_pipeline(path);
  EXPECT_EQ(tracker->display_language(), "en");
  auto reread = LanguageTracker::load(path);
  EXPECT_EQ(reread->usage(), (LanguageUsageData{{{"ja", {3, 1.5, 1700000000}}}, 6, "en"}));

  testing::CapturedLog log(log::Level::info);
  tracker->set_display_language("zh-Hant");
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"Display language set to: zh-Hant"});
  EXPECT_EQ(LanguageTracker::load(path)->display_language(), "zh-Hant");
}

TEST(LanguageTracker, DroppingTheTrackerWritesOnceMore) {
  auto dir = *testing::TempDir::create();
  const auto path = dir.path() / "language_usage.json";
  {
    auto tracker = LanguageTracker::load(path);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  EXPECT_EQ(read_text(path), usage_file_text(LanguageUsageData{}));
  // Without a path nothing is written, ever.
  auto pathless = LanguageTracker::load(std::nullopt);
  pathless->set_display_language("ko");
  EXPECT_EQ(pathless->display_language(), "ko");
}

// Writes from many threads leave one whole file that holds the last value set.
TEST(LanguageTracker, ConcurrentChangesLeaveTheLastValueOnDisk) {
  auto dir = *testing::TempDir::create();
  const auto path = dir.path() / "language_usage.json";
  auto tracker = LanguageTracker::load(path);
  const std::vector<std::string> codes = {"en", "ja", "ko", "zh-Hant"};
  std::vector<std::thread> threads;
  for (const auto& code : codes) {
    threads.emplace_back([&tracker, code] {
      for (int i = 0; i < 25; ++i) tracker->set_display_language(code);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(LanguageTracker::load(path)->usage(), tracker->usage());
  EXPECT_EQ(tracker->usage().display_language, tracker->display_language());
}

TEST(LanguageTracker, AFailedWriteIsLoggedAndTheValuesStay) {
  auto dir = *testing::TempDir::create();
  write_text(dir.path() / "blocker", "a file where a folder should be");
  auto tracker = LanguageTracker::load(dir.path() / "blocker" / "language_usage.json");
  testing::CapturedLog warnings(log::Level::warn);
  tracker->set_display_language("ja");
  EXPECT_EQ(tracker->display_language(), "ja");
  EXPECT_EQ(tracker->usage().display_language, "ja");
  ASSERT_EQ(warnings.snapshot().size(), 1U);
  EXPECT_EQ(warnings.snapshot()[0].rfind("Failed to persist language usage data: ", 0), 0U);
}

TEST(LanguageTracker, FileLivesInTheDataFolder) {
  auto env_with = [](std::optional<std::string> home) {
    platform::PathEnv env;
    env.getenv = [home](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return home;
      return std::nullopt;
    };
    env.passwd_home = [] { return std::optional<std::string>(); };
    return env;
  };
  EXPECT_EQ(usage_file_path(env_with("/home/player")),
            std::filesystem::path("/home/player/.local/share/kavrel/language_usage.json"));
  EXPECT_EQ(usage_file_path(env_with(std::nullopt)), std::filesystem::path("./kavrel/language_usage.json"));
}

TEST(TargetLanguage, FollowsConversationModeAndTheRecognitionPair) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    bool conversation;
    bool mic;
    const char* desktop;
    std::optional<std::string_view> detected;
    V recognition;
    bool traditional;
    const char* target;
  };
  const std::vector<Case> cases = {
      {"mode off", false, true, "ja", "ja", {}, false, "en"},
      {"mode off with a pair", false, true, "ko", "ko-KR", {"en", "ko"}, false, "en"},
      {"mic into their language", true, true, "ja", std::nullopt, {}, false, "ja"},
      {"desktop stream stays native", true, false, "ja", std::nullopt, {}, false, "en"},
      {"their language auto", true, true, "AuTo", std::nullopt, {}, false, "en"},
      {"their language empty", true, true, "", std::nullopt, {}, false, "en"},
      {"Traditional desktop", true, true, "zh-TW", std::nullopt, {}, true, "zh-Hant"},
      {"desktop not stored Traditional", true, true, "zh-TW", std::nullopt, {}, false, "zh-TW"},
      {"Traditional flag without Chinese", true, true, "ja", std::nullopt, {}, true, "ja"},
      {"pair: detected second", true, true, "ja", "ko-KR", {"en", "ko"}, false, "en"},
      {"pair: detected first, case ignored", true, false, "ja", "EN_us", {"en", "ko-KR"}, false, "ko-KR"},
      {"pair: other detected, desktop in pair", true, true, "ko", "fr", {"en", "ko"}, false, "en"},
      {"pair: other detected, desktop outside", true, true, "de", "fr", {"en", "ko"}, false, "en"},
      {"pair: none detected, desktop in pair", true, true, "ko", std::nullopt, {"en", "ko"}, false, "ko"},
      {"pair: none detected, desktop outside", true, true, "de", std::nullopt, {"en", "ko"}, false, "en"},
      {"pair: detected auto", true, true, "de", "auto", {"auto", "ko"}, false, "en"},
      {"one recognition language", true, true, "ja", "ja", {"ja"}, false, "en"},
      {"three recognition languages", true, true, "ja", "ja", {"ja", "en", "ko"}, false, "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TargetInputs in{c.conversation, c.mic, "en", c.desktop, c.detected, c.recognition, c.traditional};
    EXPECT_EQ(resolve_target(in), c.target);
  }
}

class FixedGaming final : public GamingModeView {
 public:
  FixedGaming(bool on, std::optional<CurrentGame> game) : on_(on), game_(std::move(game)) {}
  bool gaming_mode_on() const override { return on_; }
  std::optional<CurrentGame> current_game() const override { return game_; }
  bool has_active_game() const override { return game_.has_value(); }

 private:
  bool on_;
  std::optional<CurrentGame> game_;
};

TEST(GameCapture, FollowsTheCurrentGameInGamingMode) {
  const CurrentGame arena{"arena", "Arena", "arena.exe", 4242, 0};
  CurrentGame no_pid = arena;
  no_pid.process_id = 0;
  EXPECT_EQ(game_capture_target(nullptr), std::nullopt);
  const FixedGaming on(true, arena), off(false, arena), idle(true, std::nullopt), zero(true, no_pid);
  EXPECT_EQ(game_capture_target(&on), (CaptureTarget{"arena.exe", 4242}));
  EXPECT_EQ(game_capture_target(&off), std::nullopt);
  EXPECT_EQ(game_capture_target(&idle), std::nullopt);
  EXPECT_EQ(game_capture_target(&zero), std::nullopt);
}

}  // namespace
}  // namespace kavrel::pipeline::language
