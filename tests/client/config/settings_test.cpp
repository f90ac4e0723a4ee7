// config.json: the reading rules, the exact written form and the manager's
// file handling (missing, corrupt, atomic replacement).
#include "client/config/settings.h"

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/config/api_endpoint.h"
#include "client/config/api_override.h"
#include "client/config/detail/testing.h"
#include "client/config/files.h"
#include "client/config/settings_manager.h"
#include "client/config/write_back.h"
#include "core/log/filter.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::config {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

const std::string kBase = "https://api.example-selected.kavrel.test";

// The four required sections, and room for more members.
std::string doc(const std::string& extra = "", const std::string& overlay_mode = "\"Subtitle\"",
                const std::string& font_size = "24") {
  return R"({"languages":{"native":"de","mic_language":"auto","desktop_language":"ja"},)"
         R"("overlay":{"mode":)" + overlay_mode + R"(,"position":"TopLeft",)"
         R"("appearance":{"font_size":)" + font_size + R"(,"background_opacity":0.5,"text_color":"#000","show_original":false,"show_speaker":true},)"
         R"("behavior":{"max_messages":5,"message_duration_secs":3,"fade_animation":false,"click_through":true}},)"
         R"("processing":{"vad_threshold":0.02,"silence_threshold_ms":700},)"
         R"("models":{"asr_model_id":"a","mt_model_id":"m"})" + extra + "}";
}

std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const stdfs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::reset_endpoints_for_tests([] { return ApiEndpointConfig{kBase, Environment::Custom}; });
  }
  void TearDown() override { detail::reset_endpoints_for_tests(); }
};

TEST_F(Settings, MinimalDocumentTakesTheMissingDefaults) {
  auto c = parse_config(doc());
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->languages.native, "de");
  EXPECT_EQ(c->languages.enabled_languages, (std::vector<std::string>{"en", "zh", "ja", "ko", "vi"}));
  EXPECT_EQ(c->languages.game_language, std::nullopt);
  EXPECT_TRUE(c->languages.recognition_languages.empty());
  EXPECT_EQ(c->overlay.position, OverlayPosition::TopLeft);
  EXPECT_EQ(c->models.asr_backend, "sherpa-local");
  EXPECT_EQ(c->models.asr_mode, "standard");
  EXPECT_EQ(c->cloud, (CloudConfig{kBase, true, true}));
  EXPECT_EQ(c->audio, AudioDeviceConfig{});
  EXPECT_EQ(c->privacy, PrivacyConfig{});
  EXPECT_TRUE(c->privacy.crash_reporting_enabled && c->privacy.session_telemetry_enabled);
}

TEST_F(Settings, ReadingRulesRefuse) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF"},
      {" \n\t ", "EOF"},
      {"{}", "missing field `languages`"},
      {"null", "invalid type"},
      {"\"text\"", "invalid type"},
      {doc(R"(,"cloud":{"api_endpoint":"x","cloud_enabled":true})"), "missing field `remember_login`"},
      {doc(R"(,"cloud":null)"), "invalid type: null"},
      {doc(R"(,"privacy":7)"), "invalid type"},
      {doc("", "\"chatlog\""), "unknown variant `chatlog`"},
      {doc("", "\"Subtitle\"", "24.0"), "invalid type: floating point `24.0`"},
      {doc("", "\"Subtitle\"", "2.4e1"), "invalid type"},
      {doc("", "\"Subtitle\"", "-1"), "invalid value: integer `-1`"},
      {doc("", "\"Subtitle\"", "4294967296"), "invalid value"},
      {doc(R"(,"models":{"asr_model_id":"b","mt_model_id":"m"})"), "duplicate field `models`"},
      {doc() + " x", "trailing characters"},
      {doc(R"(,"audio":{"mic_device_id":3})"), "invalid type"},
      {doc(R"(,"privacy":{"crash_reporting_enabled":null})"), "invalid type: null"},
  };
  for (const auto& [text, fragment] : cases) {
    auto c = parse_config(text);
    ASSERT_FALSE(c.has_value()) << text;
    EXPECT_THAT(c.error().message, HasSubstr(fragment)) << text;
  }
}

TEST_F(Settings, ReadingRulesAccept) {
  // The one-member object form of an enumeration, an integral float, unknown keys at any level.
  auto c = parse_config(doc(R"(,"unknown":{"deep":[1,2,{"x":null}]},"audio":{"mic_device_id":null,"excluded_apps":["a"]})",
                            R"({"Chatlog":null})"));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->overlay.mode, OverlayMode::Chatlog);
  EXPECT_EQ(c->audio.mic_device_id, std::nullopt);

  auto opacity = parse_config(doc().replace(doc().find("0.5"), 3, "1"));
  ASSERT_TRUE(opacity.has_value()) << opacity.error().message;
  EXPECT_EQ(opacity->overlay.appearance.background_opacity, 1.0F);
}

TEST_F(Settings, SpeechModelPreferenceTakesOnlyTheExactWords) {
  const std::pair<std::string, std::optional<AsrModelPreference>> cases[] = {
      {R"("large")", AsrModelPreference::Large}, {R"("base")", AsrModelPreference::Base},
      {R"("auto")", std::nullopt},               {R"("LARGE")", std::nullopt},
      {"3", std::nullopt},                        {"null", std::nullopt},
      {R"({"large":null})", std::nullopt},       {"[\"large\"]", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    auto c = parse_config(doc(R"(,"privacy":{"asr_model_preference":)" + value + "}"));
    ASSERT_TRUE(c.has_value()) << value << ": " << c.error().message;
    EXPECT_EQ(c->privacy.asr_model_preference, expected) << value;
  }
}

TEST_F(Settings, DefaultDocumentIsWrittenInTheExactForm) {
  auto text = write_config(Config::defaults());
  ASSERT_TRUE(text.has_value());
  const std::string expected = R"({
  "languages": {
    "native": "en",
    "mic_language": "auto",
    "desktop_language": "auto",
    "enabled_languages": [
      "en",
      "zh",
      "ja",
      "ko",
      "vi"
    ],
    "game_language": null,
    "conversation_mode": false,
    "multi_language_enabled": false,
    "recognition_languages": []
  },
  "overlay": {
    "mode": "Subtitle",
    "position": "BottomCenter",
    "appearance": {
      "font_size": 24,
      "background_opacity": 0.8,
      "text_color": "#FFFFFF",
      "show_original": true,
      "show_speaker": true
    },
    "behavior": {
      "max_messages": 3,
      "message_duration_secs": 8,
      "fade_animation": true,
      "click_through": true
    }
  },
  "processing": {
    "vad_threshold": 0.01,
    "silence_threshold_ms": 1000
  },
  "models": {
    "asr_model_id": "sherpa/streaming_zipformer_en_int8",
    "mt_model_id": "madlad400-int4-awq",
    "asr_backend": "sherpa-local",
    "asr_mode": "standard"
  },
  "cloud": {
    "api_endpoint": "https://api.example-selected.kavrel.test",
    "cloud_enabled": true,
    "remember_login": true
  },
  "audio": {
    "mic_device_id": null,
    "desktop_device_id": null
  },
  "privacy": {
    "crash_reporting_enabled": true,
    "session_telemetry_enabled": true
  }
})";
  EXPECT_EQ(*text, expected);
}

TEST_F(Settings, EveryFieldRoundTrips) {
  Config c = Config::defaults();
  c.languages.game_language = "fr";
  c.languages.recognition_languages = {"en", "\xe6\x97\xa5"};
  c.languages.conversation_mode = true;
  c.overlay.mode = OverlayMode::Dual;
  c.overlay.position = OverlayPosition::MiddleRight;
  c.overlay.appearance.background_opacity = 0.3F;
  c.overlay.appearance.text_color = "quote\" back\\ ctrl\x01";
  c.overlay.behavior.max_messages = 18446744073709551615ULL;
  c.processing.vad_threshold = 1e-7F;
  c.audio.desktop_device_id = "alsa_output.monitor";
  c.privacy.asr_model_preference = AsrModelPreference::Large;
  c.privacy.cloud_audio_offered = true;
  c.privacy.crash_reporting_enabled = false;
  auto text = write_config(c);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr("\"asr_model_preference\": \"large\""));
  EXPECT_THAT(*text, HasSubstr("\"cloud_audio_offered\": true"));
  EXPECT_THAT(*text, HasSubstr("\"background_opacity\": 0.3,"));
  EXPECT_THAT(*text, HasSubstr(R"("quote\" back\\ ctrl\u0001")"));
  auto back = parse_config(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, c);
}

TEST_F(Settings, TextThatIsNotUtf8CannotBeWritten) {
  Config c = Config::defaults();
  c.languages.native = "\xff";
  EXPECT_FALSE(write_config(c).has_value());
}

// ---- the manager ----

class Manager : public Settings {
 protected:
  void SetUp() override {
    Settings::SetUp();
    auto dir = kavrel::testing::TempDir::create();
    ASSERT_TRUE(dir.has_value()) << dir.error();
    dir_.emplace(std::move(*dir));
    log::set_filter(*log::parse_filter("info"));
  }
  stdfs::path file() const { return dir_->path() / "config.json"; }
  std::vector<stdfs::path> entries() const {
    std::vector<stdfs::path> out;
    for (const auto& e : stdfs::directory_iterator(dir_->path())) out.push_back(e.path().filename());
    return out;
  }
  std::optional<kavrel::testing::TempDir> dir_;
};

TEST_F(Manager, MissingFileGivesDefaultsAndCreatesNothing) {
  SettingsManager m(file());
  auto c = m.load();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, Config::defaults());
  EXPECT_FALSE(stdfs::exists(file()));
}

TEST_F(Manager, FirstUseOfTheEndpointSelectionInsideALoadDoesNotDeadlock) {
  // The selection's first run may read the persisted override, another settings file.
  detail::reset_endpoints_for_tests([this] {
    (void)api_override::read(dir_->path());
    return ApiEndpointConfig{kBase, Environment::Custom};
  });
  SettingsManager m(file());
  EXPECT_EQ(m.load().value().cloud.api_endpoint, kBase);
  detail::reset_endpoints_for_tests([this] {
    (void)api_override::read(dir_->path());
    return ApiEndpointConfig{kBase, Environment::Custom};
  });
  EXPECT_TRUE(m.update([](Config&) {}).has_value());
}

TEST_F(Manager, SaveThenLoadGivesTheSameDocument) {
  SettingsManager m(file());
  Config c = Config::defaults();
  c.audio.mic_device_id = "mic-1";
  ASSERT_TRUE(m.save(c).has_value());
  EXPECT_EQ(m.load().value(), c);
  EXPECT_EQ(read_all(file()).back(), '}');  // no line feed after it
  EXPECT_THAT(entries(), ::testing::ElementsAre("config.json"));  // no temporary file left
}

TEST_F(Manager, UnreadableFileIsKeptAsideAndNotOverwritten) {
  const std::string corrupt[] = {"", "{\"languages\":", std::string("{\xff}"), "{}"};
  for (const std::string& text : corrupt) {
    SCOPED_TRACE(text);
    for (const auto& e : stdfs::directory_iterator(dir_->path())) stdfs::remove(e.path());
    write_all(file(), text);
    kavrel::testing::CapturedLog log(log::Level::warn);
    SettingsManager m(file());
    auto c = m.load();
    ASSERT_FALSE(c.has_value());  // an error, not the default document
    EXPECT_FALSE(stdfs::exists(file()));
    auto names = entries();
    ASSERT_EQ(names.size(), 1U);
    EXPECT_THAT(names[0].string(), ::testing::StartsWith("config.json.corrupt-"));
    EXPECT_EQ(read_all(dir_->path() / names[0]), text);
    EXPECT_TRUE(log.contains("[CONFIG] config.json could not be read"));

    // The caller's usual recovery: defaults, changed and saved. The old text survives beside it.
    auto updated = m.update([](Config& cfg) { cfg.privacy.crash_reporting_enabled = false; });
    ASSERT_TRUE(updated.has_value());
    EXPECT_FALSE(m.load().value().privacy.crash_reporting_enabled);
    EXPECT_EQ(read_all(dir_->path() / names[0]), text);
  }
}

// When the unreadable file cannot be moved aside (here: its aside name would be
// longer than a file name may be), no update writes the defaults over it.
TEST_F(Manager, AnUnreadableFileThatCannotBeKeptAsideIsNotOverwritten) {
  const stdfs::path long_name = dir_->path() / (std::string(245, 'c') + ".json");
  write_all(long_name, "{\"languages\":");
  kavrel::testing::CapturedLog log(log::Level::warn);
  SettingsManager m(long_name);
  auto updated = m.update([](Config& cfg) { cfg.privacy.crash_reporting_enabled = false; });
  ASSERT_FALSE(updated.has_value());
  EXPECT_FALSE(updated.error().kept_aside.has_value());
  EXPECT_EQ(read_all(long_name), "{\"languages\":");
  EXPECT_TRUE(log.contains("could not be kept aside"));
}

// Whoever tells the player hears of every file kept aside: those moved before it listened at once
// when it starts, later ones as they are moved, each once.
TEST_F(Manager, EveryFileKeptAsideReachesTheListenerOnce) {
  const stdfs::path early = dir_->path() / "config.json";
  const stdfs::path late = dir_->path() / "overlay_config.json";
  write_all(early, "{\"general\": {");
  write_all(late, "[1");
  on_kept_aside([](const KeptAside&) {});  // what earlier tests of this process kept aside is not this test's
  on_kept_aside({});
  ASSERT_TRUE(keep_aside(early, "not JSON"));
  std::vector<KeptAside> heard;
  on_kept_aside([&heard](const KeptAside& kept) { heard.push_back(kept); });
  ASSERT_EQ(heard.size(), 1U);
  EXPECT_EQ(heard[0].file, early);
  EXPECT_THAT(heard[0].aside.filename().string(), ::testing::StartsWith("config.json.corrupt-"));
  ASSERT_TRUE(keep_aside(late, "not JSON"));
  on_kept_aside({});
  ASSERT_EQ(heard.size(), 2U);
  EXPECT_EQ(heard[1].file, late);
  EXPECT_TRUE(stdfs::exists(heard[1].aside));
}

// The data folder deleted while the application runs: what the application holds of a file it
// had is written back after the next write of any settings file (on the runner) and at exit; a
// file the player never had is not made.
TEST_F(Manager, WhatTheApplicationHoldsIsWrittenBackWhenItsFileIsGone) {
  const stdfs::path folder = dir_->path() / "kavrel";
  SettingsManager m(folder / "config.json");
  Config held = Config::defaults();
  held.languages.native = "de";
  ASSERT_TRUE(m.save(held).has_value());
  int never_had_writes = 0;
  struct Forget {
    ~Forget() { write_back::reset(); }
  } forget;
  write_back::hold({"config.json", m.path(), [&] { return m.save(held).has_value(); }});
  write_back::hold({"never.json", folder / "never.json", [&] { return ++never_had_writes > 0; }});
  std::vector<std::function<void()>> passes;
  write_back::set_runner([&passes](std::function<void()> pass) { passes.push_back(std::move(pass)); });

  stdfs::remove_all(folder);
  // Another settings file written (its folder made again): one pass is queued, however many writes.
  ASSERT_TRUE(write_settings_file(folder, "asr_mode.json", "{}").has_value());
  ASSERT_TRUE(write_settings_file(folder, "asr_mode.json", "{}").has_value());
  ASSERT_EQ(passes.size(), 1U);
  auto pass = std::move(passes[0]);
  passes.clear();
  pass();
  EXPECT_EQ(m.load().value().languages.native, "de");
  EXPECT_EQ(never_had_writes, 0);
  EXPECT_FALSE(stdfs::exists(folder / "never.json"));
  EXPECT_EQ(stdfs::status(folder).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  EXPECT_EQ(stdfs::status(folder / "config.json").permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);

  // At exit, on the calling thread.
  stdfs::remove_all(folder);
  EXPECT_EQ(write_back::restore(), 1);
  EXPECT_EQ(m.load().value().languages.native, "de");
  EXPECT_EQ(write_back::restore(), 0);
}

// A settings file whose owner keeps no copy in memory is held as its text: the text seen at the
// start, a later change seen on the disk, or the text just written; it comes back as it was, is
// private, is not made where it never was, and a file kept aside as unreadable is not brought back.
TEST_F(Manager, AFileHeldAsItsTextComesBackAsLastWrittenOrSeen) {
  const stdfs::path folder = dir_->path() / "kavrel";
  struct Forget {
    ~Forget() { write_back::reset(); }
  } forget;
  const auto put = [&](const char* name, const std::string& text) {
    stdfs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary | std::ios::trunc) << text;
  };
  const auto text_of = [&](const char* name) {
    std::ifstream in(folder / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  put("chat-ocr.json", R"({"config":{"a":1}})");
  put("desktop_apps.json", R"({"version":1})");
  put("gaming_mode.json", R"({"schema_version":1})");
  for (const char* name : {"chat-ocr.json", "desktop_apps.json", "gaming_mode.json", "never.json"})
    write_back::hold_text(name, folder / name);
  // Seen changed on the disk at a pass; written through the settings writer; kept aside.
  put("desktop_apps.json", R"({"version":1,"turned_off":["game"]})");
  EXPECT_EQ(write_back::restore(), 0);
  ASSERT_TRUE(write_settings_file(folder, "gaming_mode.json", R"({"schema_version":1,"manual_enabled":true})").has_value());
  put("api_override.json", "{");
  ASSERT_TRUE(keep_aside(folder / "api_override.json", "not JSON").has_value());
  write_back::hold_text("api_override.json", folder / "api_override.json");
  put("chat-ocr.json", "{");
  ASSERT_TRUE(keep_aside(folder / "chat-ocr.json", "not JSON").has_value());

  stdfs::remove_all(folder);
  EXPECT_EQ(write_back::restore(), 2);
  EXPECT_EQ(text_of("desktop_apps.json"), R"({"version":1,"turned_off":["game"]})");
  EXPECT_EQ(text_of("gaming_mode.json"), R"({"schema_version":1,"manual_enabled":true})");
  for (const char* gone : {"chat-ocr.json", "never.json", "api_override.json"}) EXPECT_FALSE(stdfs::exists(folder / gone)) << gone;
  EXPECT_EQ(stdfs::status(folder).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  EXPECT_EQ(stdfs::status(folder / "desktop_apps.json").permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_EQ(write_back::restore(), 0);

  // The text just written wins over what the last pass saw, before any pass sees it.
  write_back::remember(folder / "desktop_apps.json", R"({"version":2})");
  stdfs::remove_all(folder);
  EXPECT_EQ(write_back::restore(), 2);
  EXPECT_EQ(text_of("desktop_apps.json"), R"({"version":2})");
}

// The player's vocabulary folder is held file by file: the files in it at the start and those that
// came since a pass saw them (in a folder of it too), each back as it was after the data folder
// went; a folder that never was is not made. The engine's own files are held as their texts, and
// a settings file written through write_file comes back as written.
TEST_F(Manager, AHeldFolderAndTheEnginesFilesComeBackAfterTheDataFolderWent) {
  const stdfs::path folder = dir_->path() / "kavrel";
  struct Forget {
    ~Forget() { write_back::reset(); }
  } forget;
  const auto put = [&](const stdfs::path& file, const std::string& text) {
    stdfs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  };
  const auto text_of = [&](const stdfs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  put(folder / "hotwords" / "user_custom.yaml", "hotwords:\n  - phrase: Dach\n");
  put(folder / "audio_mute.json", R"({"mic":true,"desktop":false})");
  write_back::hold_folder("hotwords", folder / "hotwords");
  write_back::hold_folder("never", folder / "never");
  write_back::hold_text("audio_mute.json", folder / "audio_mute.json");
  write_back::hold_text("whisper_pace.json", folder / "whisper_pace.json");
  EXPECT_EQ(write_back::restore(), 0);
  // Written after the start: one file into a folder of the vocabulary, the pace through write_file.
  put(folder / "hotwords" / "games" / "hotwords.yaml", "hotwords:\n  - phrase: Granate\n");
  EXPECT_EQ(write_back::restore(), 0);
  ASSERT_TRUE(write_back::write_file(folder / "whisper_pace.json", R"({"small":1.4})").has_value());

  stdfs::remove_all(folder);
  EXPECT_EQ(write_back::restore(), 4);
  EXPECT_EQ(text_of(folder / "hotwords" / "user_custom.yaml"), "hotwords:\n  - phrase: Dach\n");
  EXPECT_EQ(text_of(folder / "hotwords" / "games" / "hotwords.yaml"), "hotwords:\n  - phrase: Granate\n");
  EXPECT_EQ(text_of(folder / "audio_mute.json"), R"({"mic":true,"desktop":false})");
  EXPECT_EQ(text_of(folder / "whisper_pace.json"), R"({"small":1.4})");
  EXPECT_FALSE(stdfs::exists(folder / "never"));
  EXPECT_EQ(stdfs::status(folder / "hotwords").permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  EXPECT_EQ(write_back::restore(), 0);
}

// A held file that its owner kept aside as unreadable ("<name>.corrupt-<when>", moved as it was)
// was not lost: it is not written back, while a held file that went is.
TEST_F(Manager, AHeldFileKeptAsideAsUnreadableIsNotWrittenBack) {
  const stdfs::path folder = dir_->path() / "kavrel" / "hotwords";
  struct Forget {
    ~Forget() { write_back::reset(); }
  } forget;
  stdfs::create_directories(folder);
  std::ofstream(folder / "user_custom.yaml", std::ios::binary) << "metadata: [\n";
  std::ofstream(folder / "games.yaml", std::ios::binary) << "hotwords:\n  - phrase: Granate\n";
  write_back::hold_folder("hotwords", folder);
  EXPECT_EQ(write_back::restore(), 0);
  stdfs::rename(folder / "user_custom.yaml", folder / "user_custom.yaml.corrupt-1700000000");
  stdfs::remove(folder / "games.yaml");
  EXPECT_EQ(write_back::restore(), 1);
  EXPECT_FALSE(stdfs::exists(folder / "user_custom.yaml"));
  EXPECT_TRUE(stdfs::exists(folder / "games.yaml"));
  // A new vocabulary written later is held as any file is.
  std::ofstream(folder / "user_custom.yaml", std::ios::binary) << "hotwords:\n  - phrase: Kestrel\n";
  EXPECT_EQ(write_back::restore(), 0);
  stdfs::remove(folder / "user_custom.yaml");
  EXPECT_EQ(write_back::restore(), 1);
  EXPECT_TRUE(stdfs::exists(folder / "user_custom.yaml"));
}

TEST_F(Manager, ConcurrentUpdatesLoseNoChange) {
  SettingsManager m(file());
  ASSERT_TRUE(m.save(Config::defaults()).has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = m.update([t](Config& c) { c.languages.recognition_languages.push_back(std::to_string(t)); });
        EXPECT_TRUE(r.has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(m.load().value().languages.recognition_languages.size(), 80U);
}

TEST_F(Manager, SaveIntoAFolderThatCannotBeMadeFails) {
  write_all(dir_->path() / "blocker", "x");
  SettingsManager m(dir_->path() / "blocker" / "config.json");
  auto saved = m.save(Config::defaults());
  ASSERT_FALSE(saved.has_value());
  EXPECT_FALSE(saved.error().message.empty());
}

TEST_F(Manager, DefaultPathIsConfigJsonInTheDataFolder) {
  SettingsManager m;
  EXPECT_EQ(m.path().filename(), "config.json");
  EXPECT_EQ(m.path().parent_path().filename(), "kavrel");
  EXPECT_TRUE(stdfs::is_directory(m.path().parent_path()));
}

}  // namespace
}  // namespace kavrel::config
