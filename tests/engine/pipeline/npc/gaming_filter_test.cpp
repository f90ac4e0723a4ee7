// Gaming mode's NPC voice filter as the pipeline uses it: with gaming mode on
// and a game detected, a recorded character line heard on the game's stream is
// dropped, a player's voice is kept, and the router hands the desktop's
// results over for judging; with gaming mode off nothing is judged.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/host/event_sink.h"
#include "engine/npc/npc_filter.h"
#include "engine/pipeline/npc/gaming_filter.h"
#include "tests/engine/npc/npc_audio.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::pipeline::npc {
namespace {

namespace nt = kavrel::npc::test;
using kavrel::testing::ScopedEnv;
using kavrel::testing::TempDir;

class GamingFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("kavrel-gaming-filter-");
    ASSERT_TRUE(dir) << dir.error();
    home_.emplace(std::move(*dir));
    env_.emplace("XDG_DATA_HOME", home_->path().string());
    const auto data = home_->path() / "kavrel" / "data";
    // A tuned game whose keep rule never takes a line for a player, with an English database
    // holding one recorded line.
    kavrel::testing::write_file(data / "filter_profiles" / "valorant.json",
                                R"({"game_id": "valorant", "tuned": true, "fingerprint_langs": ["en"],
                                    "keep_rule": {"cutoff_hz_max": 0.0, "crest_db_min": 1000.0,
                                                  "mod_depth_min": 1000.0, "votes_required": 1}})");
    kavrel::testing::write_file(data / "npc_fingerprints" / "valorant" / "en.kfp",
                                nt::kfp_bytes(nt::db_of({line_}, {"line_a"}), "line_a", 1));
  }

  NpcCheckInput input(std::uint8_t lane, std::vector<float> audio) {
    NpcCheckInput in;
    in.stream = lane == kLaneMicrophone ? 0 : 1;
    in.lane = lane;
    in.audio = std::move(audio);
    in.is_final = true;
    return in;
  }

  std::optional<TempDir> home_;
  std::optional<ScopedEnv> env_;
  const std::vector<float> line_ = nt::clip(48000, 11);
  std::shared_ptr<game::GamingModeManager> manager_ = std::make_shared<game::GamingModeManager>();
  GamingNpcFilter filter_{manager_, std::make_shared<game::ManagerVoiceLineFilter>(manager_)};
  RouterNpcFilter router_{manager_};
  GamingView view_{manager_};
};

TEST_F(GamingFilter, WithGamingModeOnACharacterLineOnTheGameStreamIsDropped) {
  kavrel::testing::CapturedLog log(log::Level::info);
  manager_->on_game_started({"valorant", "Valorant", "valorant.exe", 77});
  ASSERT_TRUE(manager_->npc_filter());
  ASSERT_TRUE(manager_->npc_filter()->has_fingerprint_db()) << ::testing::PrintToString(log.snapshot());
  EXPECT_TRUE(log.contains("[GAMING] fingerprint DB loaded in "));

  // Off: nothing is judged and the router hands nothing over.
  EXPECT_TRUE(std::holds_alternative<NpcKeep>(filter_.check(input(kLaneGame, line_))));
  EXPECT_EQ(manager_->stats().total_segments, 0u);
  EXPECT_FALSE(router_.wants(1, kLaneDesktop));
  EXPECT_FALSE(router_.wants(1, kLaneGame));
  EXPECT_FALSE(view_.gaming_mode_on());

  manager_->state().gaming_mode_on = true;
  EXPECT_TRUE(view_.gaming_mode_on());
  EXPECT_EQ(view_.current_game()->process_name, "valorant.exe");
  EXPECT_TRUE(router_.wants(1, kLaneDesktop));
  EXPECT_TRUE(router_.wants(1, kLaneGame));
  EXPECT_EQ(router_.min_analysis_interval(), std::chrono::seconds(2));
  const NpcVerdict dropped = filter_.check(input(kLaneGame, line_));
  ASSERT_TRUE(std::holds_alternative<NpcDrop>(dropped));
  EXPECT_FALSE(std::get<NpcDrop>(dropped).noise);
  // A player's voice chat on the desktop is kept.
  EXPECT_TRUE(std::holds_alternative<NpcKeep>(filter_.check(input(kLaneDesktop, nt::sine(16000, 700.0)))));
  const auto stats = manager_->stats();
  EXPECT_EQ(stats.total_segments, 2u);
  EXPECT_EQ(stats.npc_detected, 1u);
  EXPECT_EQ(stats.translated, 1u);

  // The host turning the game's audio off keeps the desktop's results out of the check.
  manager_->on_host_game_audio(true);
  EXPECT_FALSE(router_.wants(1, kLaneDesktop));
  manager_->on_host_game_audio(false);

  // The game stopped: its filter goes, and lines pass unjudged.
  manager_->on_game_stopped("valorant");
  EXPECT_TRUE(std::holds_alternative<NpcKeep>(filter_.check(input(kLaneGame, line_))));
  EXPECT_EQ(manager_->stats().bypassed, 2u);  // with the line passed while gaming mode was off
  EXPECT_FALSE(view_.has_active_game());
}

// Which lines are judged at all: lengths outside 300 ms to 10 s pass unjudged on other streams,
// only the short ones on the game's stream; without a game the warning comes once per stretch;
// a character line elsewhere adds its votes as its confidence and is told to the host.
TEST_F(GamingFilter, LinesOutsideTheCheckedLengthsOrWithoutAGamePassUnjudged) {
  kavrel::testing::CapturedLog log(log::Level::warn);
  struct Heard final : host::EventSink {
    std::vector<json::Value> npc;
    void emit(std::string_view name, const json::Value& payload) override {
      if (name == "gaming-mode-event" && payload["type"] == "npc_detected") npc.push_back(payload);
    }
  };
  auto heard = std::make_shared<Heard>();
  manager_->set_event_sink(heard);
  const auto warnings = [&] {
    std::size_t n = 0;
    for (const auto& line : log.snapshot()) n += line.find("NPC filter skipped: no current game") != std::string::npos;
    return n;
  };
  EXPECT_FALSE(manager_->judge_voice_line(line_, true));
  EXPECT_FALSE(manager_->judge_voice_line(line_, true));
  EXPECT_EQ(warnings(), 1U);
  manager_->on_game_started({"valorant", "Valorant", std::nullopt, std::nullopt});

  const struct {
    std::size_t samples;
    bool voice_judged, stream_judged;
  } lengths[] = {{4784, false, false}, {4800, true, true}, {160016, false, true}};  // 299 ms, 300 ms, 10,001 ms
  for (const auto& c : lengths) {
    SCOPED_TRACE(c.samples);
    const auto audio = nt::sine(c.samples, 700.0);
    EXPECT_EQ(manager_->judge_voice_line(audio, true).has_value(), c.voice_judged);
    EXPECT_EQ(manager_->judge_game_stream_line(audio, true).has_value(), c.stream_judged);
  }

  const auto verdict = manager_->judge_voice_line(line_, true);
  ASSERT_TRUE(verdict);
  const auto* drop = std::get_if<kavrel::npc::DropVerdict>(&*verdict);
  ASSERT_NE(drop, nullptr);
  ASSERT_EQ(heard->npc.size(), 1U);
  EXPECT_EQ(heard->npc[0]["confidence"], static_cast<float>(drop->votes));
  EXPECT_EQ(heard->npc[0]["message"], "Game voice line filtered");
  EXPECT_DOUBLE_EQ(manager_->stats().sum_npc_confidence, static_cast<double>(drop->votes));
  // The game's stream drops it too, without the event.
  EXPECT_TRUE(manager_->judge_game_stream_line(line_, true));
  EXPECT_EQ(heard->npc.size(), 1U);

  manager_->on_game_stopped("valorant");
  EXPECT_FALSE(manager_->judge_voice_line(line_, true));
  EXPECT_EQ(warnings(), 2U);  // a new stretch without a game
}

TEST_F(GamingFilter, AGameWithoutADatabaseForItsLanguagesTakesTheFirstDatabaseOfItsFolder) {
  const auto folder = home_->path() / "kavrel" / "data" / "npc_fingerprints" / "valorant";
  std::filesystem::rename(folder / "en.kfp", folder / "other.kfp");
  kavrel::testing::CapturedLog log(log::Level::info);
  manager_->on_game_started({"valorant", "Valorant", std::nullopt, std::nullopt});
  ASSERT_TRUE(manager_->npc_filter());
  EXPECT_TRUE(manager_->npc_filter()->has_fingerprint_db());
  EXPECT_TRUE(log.contains("[GAMING] requested fingerprint langs [\"en\"] not installed for valorant, falling back to "))
      << ::testing::PrintToString(log.snapshot());
  // Neither a name that is only the extension nor another case of it is a database.
  std::filesystem::rename(folder / "other.kfp", folder / ".kfp");
  std::filesystem::copy_file(folder / ".kfp", folder / "main.KFP");
  manager_->set_npc_profile_language("ja");
  EXPECT_FALSE(manager_->npc_filter()->has_fingerprint_db());
  EXPECT_TRUE(log.contains("[GAMING] no fingerprint DB installed for valorant (langs [\"en\"])"))
      << ::testing::PrintToString(log.snapshot());
}

// A detected game whose data on disk is damaged still becomes gaming mode's game with a filter
// made of what could be read: a database cut short leaves it without one (the keep rule judges
// alone), an unreadable filter profile gives way to the template; each is logged.
TEST_F(GamingFilter, DamagedGameDataLeavesTheGameAFilterOfWhatIsReadable) {
  const auto data = home_->path() / "kavrel" / "data";
  const auto database = data / "npc_fingerprints" / "valorant" / "en.kfp";
  const auto profile = data / "filter_profiles" / "valorant.json";
  struct Case {
    const char* what;
    std::filesystem::path file;
    const char* text;
    const char* logged;
  };
  const Case cases[] = {
      {"database cut short", database, "KFP", "[GAMING] fingerprint DB load failed ("},
      {"profile unparseable", profile, "{\"game_id\": ", "unparseable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto kept = home_->path() / "kept";
    std::filesystem::copy_file(c.file, kept, std::filesystem::copy_options::overwrite_existing);
    kavrel::testing::write_file(c.file, c.text);
    kavrel::testing::CapturedLog log(log::Level::info);
    manager_->enable();
    manager_->on_game_started({"valorant", "Valorant", std::nullopt, std::nullopt});
    ASSERT_TRUE(manager_->npc_filter());
    if (c.file == database) {
      EXPECT_FALSE(manager_->npc_filter()->has_fingerprint_db());
    }
    EXPECT_EQ(manager_->current_game_id(), "valorant");
    EXPECT_TRUE(log.contains(c.logged)) << ::testing::PrintToString(log.snapshot());
    // The game's lines are still judged by what the filter has.
    const auto judged = manager_->stats().total_segments;
    (void)filter_.check(input(kLaneGame, line_));
    EXPECT_EQ(manager_->stats().total_segments, judged + 1);
    manager_->on_game_stopped("valorant");
    std::filesystem::copy_file(kept, c.file, std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace
}  // namespace kavrel::pipeline::npc
