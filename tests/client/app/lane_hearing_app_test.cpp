// The player deletes Kavrel's data folder while a session runs, in the real application on its own
// virtual display, against the stand-in serving the catalogue that `make run` serves, and a game
// then starts and ends (each switches the recognition profile, which builds the game lane's
// listening anew): the game lane goes on hearing the game's sentences with the voice-activity model
// it loaded, and its tile goes on saying, truly, that it listens. Screenshots "lane-hearing-*.png"
// are left in the build tree. And where a lane truly cannot hear (the model not there when the
// session opens its lanes), its tile and the window's status say so until the model is back. And a
// sentence the game says while a language pick has the game lane load its new recogniser is heard,
// and one said 0.3 s after the pick gives all its words, its line saying meanwhile that it waits
// for its model while that is still downloading.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/client/app/folder_loss.h"
#include "tests/client/app/game_process.h"
#include "tests/client/app/player_session.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::testing {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The game lane's and the microphone lane's tiles, as the page shows them.
constexpr const char* kTiles = "return Object.fromEntries([...document.querySelectorAll('.toggle-tile[data-mute]')].map("
                               "b => [b.dataset.mute, b.querySelector('.tile-state')?.textContent ?? null]))";
// The window's status: the title bar's, the page's and the line under it.
constexpr const char* kStatus = "return [document.querySelector('.titlebar-status')?.textContent ?? null, "
                                "document.querySelector('.status-pill')?.textContent ?? null, "
                                "document.querySelector('.readiness')?.textContent ?? null]";
constexpr const char* kProfileSwitch = "Pipeline config updated to profile: ";
// How many lines of the game lane the history shows as speech heard but not clearly enough to show.
constexpr const char* kHeldBackGameLines =
    "[...document.querySelectorAll('.history-entry.from-desktop')].filter(e => "
    "!!e.querySelector('.translated.is-unheard')).length";
// How many finished lines of the game lane the history shows, translated or not.
constexpr const char* kFinishedGameLines = "[...document.querySelectorAll('.history-entry.from-desktop')].filter(e => "
                                           "e.dataset.status !== 'streaming' && e.dataset.status !== 'pending').length";

class LaneHearing : public PlayerSession {
 protected:
  LaneHearing() {
    preinstalled_models_ = false;
    shot_prefix_ = "lane-hearing-";
  }
  void start_cloud() override { serve_make_run_catalogue(); }

  // The game lane's finished, translated lines the history shows.
  int game_lines() {
    return eval("return [...document.querySelectorAll('.history-entry.from-desktop')].filter("
                "e => e.dataset.status !== 'streaming' && e.dataset.status !== 'pending' && "
                "!!e.querySelector('.translated:not(.placeholder)')).length")
        .get<int>();
  }
  // Plays the game's sentence (again, up to `attempts` times, for a sentence lost to a busy
  // machine) until the game lane has heard it to its end and the history shows one more translated
  // line of the game lane; whether it did.
  page::Waited hear_the_game_again(int attempts) {
    return hear_until(kGameSink, game_wav_,
                      "return [...document.querySelectorAll('.history-entry.from-desktop')].filter("
                      "e => e.dataset.status !== 'streaming' && e.dataset.status !== 'pending' && "
                      "!!e.querySelector('.translated:not(.placeholder)')).length > " + std::to_string(game_lines()),
                      attempts);
  }
  // How many times the log says `text`.
  std::size_t logged(const std::string& text) const {
    const std::string log = apps_->log_text();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
  }
  bool until_logged(const std::string& text, std::size_t times, std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (logged(text) < times) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
  // The game lane has heard the last play_for_hearing to its end, and the history shows more than
  // `lines` finished lines of it (each within a minute).
  void expect_heard_and_one_more_line(int lines) {
    const auto heard = until_heard(60s);
    EXPECT_TRUE(heard) << heard.waited_for << "\n" << apps_->log_text();
    EXPECT_TRUE(until("return " + heard_and_shown_expr() + " && " + std::string(kFinishedGameLines) + " > " +
                          std::to_string(lines),
                      60s))
        << history().dump() << "\n" << apps_->log_text();
  }
  // The application started as `name`, onboarded (its screenshots named after `prefix`) and
  // translating: the start fetched its models and the game lane has heard the game.
  pid_t start_hearing(const std::string& name, const std::string& prefix) {
    const pid_t app = start_app(name);
    if (HasFatalFailure()) return app;
    std::string mic_id;
    std::string desktop_id;
    walk_onboarding(prefix, mic_id, desktop_id);
    if (HasFatalFailure()) return app;
    start_translation({"pipeline-init-status", "audio-stream-unavailable", "audio-stream-restored"});
    if (HasFatalFailure()) return app;
    const auto heard = hear_the_game_again(6);
    EXPECT_TRUE(heard) << heard.waited_for << "\n" << history().dump() << "\n" << apps_->log_text();
    return app;
  }
};

TEST_F(LaneHearing, TheGameLaneHearsOnAfterTheDataFolderIsDeletedAndAGameComesAndGoes) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  // 1. The start fetches its models; the game lane hears the game.
  const pid_t app = start_hearing("lane-hearing", "1-");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(eval(kTiles), json({{"micMuted", "Listening"}, {"desktopMuted", "Listening"}}));
  shot("1-heard");

  // 2. A game starts: the game lane listens anew, with the gaming profile.
  GameProcess game(dir(), "tekken8.exe");
  ASSERT_GT(game.pid(), 0);
  ASSERT_TRUE(until_logged(std::string(kProfileSwitch) + "gaming", 1, 60s)) << apps_->log_text();

  // 3. The data folder goes, the voice-activity model with it; then the game ends, and the game
  //    lane listens anew once more, with no model file to read.
  const stdfs::path data = dir() / "data" / "kavrel";
  ASSERT_TRUE(stdfs::is_directory(data / "store"));
  ASSERT_EQ(delete_while_written_into(data), "");
  game.end();
  ASSERT_TRUE(until_logged(std::string(kProfileSwitch) + "meeting", 1, 60s)) << apps_->log_text();

  // 4. The game lane hears the game's next sentences, and its tile says it listens.
  EXPECT_TRUE(hear_the_game_again(4)) << history().dump() << "\n" << apps_->log_text();
  EXPECT_TRUE(hear_the_game_again(4)) << history().dump() << "\n" << apps_->log_text();
  EXPECT_EQ(eval(kTiles), json({{"micMuted", "Listening"}, {"desktopMuted", "Listening"}}));
  EXPECT_EQ(eval(kStatus), json({"Translating", "Translating", "Ready"}));
  EXPECT_EQ(logged("Failed to create stream pipeline"), 0U) << apps_->log_text();
  EXPECT_EQ(eval("return window.__events.filter(e => e.name === 'audio-stream-unavailable').length"), 0)
      << eval("return window.__events").dump();
  shot("4-heard-after-the-folder-went");
  quit(app);
}

// The voice-activity model not there when the first session opens its lanes: the service refuses
// its download (503) at the launch, at each of the downloader's retries and at the first time the
// lanes fetch it again. Neither lane can hear: each tile says so once audio comes to it, and so
// does the window's status, not "Listening" and "Translating". The lanes fetch the model again as
// a start does until it is in; then both say they listen, and the game lane hears the game.
TEST_F(LaneHearing, ALaneThatCannotHearSaysSoAndGetsItsModelBack) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  std::string vad_file;
  for (const auto& entry : catalogue_.entries)
    if (entry.id == "vad") vad_file = entry.file;
  ASSERT_FALSE(vad_file.empty());
  devcloud::downloads::Step refused;
  refused.status = 503;
  for (int attempt = 0; attempt < 8; ++attempt) served_.files->push(vad_file, refused);

  const pid_t app = start_app("lane-deaf");
  ASSERT_FALSE(HasFatalFailure());
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("2-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());
  start_translation({"audio-stream-unavailable", "audio-stream-restored"});
  ASSERT_FALSE(HasFatalFailure());

  // The microphone's audio comes at once: it cannot hear, and the page says so.
  const auto tiles_are = [&](const json& wanted, std::chrono::milliseconds bound) {
    return until(std::string("const t = (() => {") + kTiles + "})(); return t.micMuted === " +
                     wanted["micMuted"].dump() + " && t.desktopMuted === " + wanted["desktopMuted"].dump(),
                 bound);
  };
  EXPECT_TRUE(tiles_are({{"desktopMuted", "Listening"}, {"micMuted", "Cannot hear"}}, 30s))
      << eval(kTiles).dump() << "\n" << eval("return window.__events").dump() << "\n" << apps_->log_text();
  EXPECT_EQ(eval(kStatus), json({"Cannot hear", "Cannot hear", "Not heard: Microphone"}));
  // The game plays: the game lane cannot hear it either.
  ASSERT_TRUE(pulse_->play(kGameSink, game_wav_));
  EXPECT_TRUE(tiles_are({{"desktopMuted", "Cannot hear"}, {"micMuted", "Cannot hear"}}, 30s))
      << eval(kTiles).dump() << "\n" << eval("return window.__events").dump() << "\n" << apps_->log_text();
  EXPECT_EQ(eval(kStatus), json({"Cannot hear", "Cannot hear", "Not heard: Microphone, Desktop audio"}));
  EXPECT_EQ(eval("return window.__events.filter(e => e.name === 'audio-stream-unavailable').map(e => "
                 "[e.payload.stream, e.payload.reason]).sort()"),
            json::parse(R"([["desktop", "cannot_hear"], ["mic", "cannot_hear"]])"));
  EXPECT_EQ(game_lines(), 0) << history().dump();
  shot("2-cannot-hear");

  // The model is fetched again until it comes in: both lanes listen, and the game lane hears.
  EXPECT_TRUE(tiles_are({{"desktopMuted", "Listening"}, {"micMuted", "Listening"}}, 180s))
      << eval(kTiles).dump() << "\n" << eval("return window.__events").dump() << "\n" << apps_->log_text();
  EXPECT_EQ(eval(kStatus), json({"Translating", "Translating", "Ready"}));
  EXPECT_EQ(eval("return window.__events.filter(e => e.name === 'audio-stream-restored').map(e => e.payload.stream).sort()"),
            json({"desktop", "mic"}));
  EXPECT_GE(logged("[VAD] the voice-activity model is fetched again"), 1U);
  EXPECT_TRUE(hear_the_game_again(4)) << history().dump() << "\n" << apps_->log_text();
  shot("2-hears-again");
  quit(app);
}

// When the last line of `log` holding `text` was written, in ms since the epoch (its timestamp);
// none without one.
std::optional<std::int64_t> last_logged_at(const std::string& log, const std::string& text) {
  const auto at = log.rfind(text);
  if (at == std::string::npos) return std::nullopt;
  const auto line = log.rfind('\n', at);
  const std::size_t start = line == std::string::npos ? 0 : line + 1;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  double second = 0;
  if (std::sscanf(log.c_str() + start, "%d-%d-%dT%d:%d:%lfZ", &year, &month, &day, &hour, &minute, &second) != 6)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return static_cast<std::int64_t>(timegm(&tm)) * 1000 + static_cast<std::int64_t>(second * 1000.0);
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The player changes the game lane's language while the session runs, and the game says a sentence
// in the new language while the lane's recogniser for it loads: the sentence is heard to its end
// and gives its line, as any other does. The picks go back and forth between German and English,
// a sentence in the picked language each time, until one was played while its recogniser loaded
// (the recogniser of the game lane is whisper-tiny, which loads in well under a second: the
// sentence begins to play, then the player picks its language, so that the load falls inside the
// sentence however fast or slow this machine is). Through every pick the lanes keep the
// recognisers they have until the new one is in.
TEST_F(LaneHearing, ASentencePlayedWhileTheLanguageSwapLoadsItsModelGivesItsLine) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  stdfs::create_directories(dir() / "speech" / "de");
  const auto german_wav = test::write_speech_wav("Wir brauchen mehr Munition, schnell!", dir() / "speech" / "de", "de");
  ASSERT_TRUE(german_wav) << german_wav.error();
  // The start fetched the recogniser; the game lane hears English.
  const pid_t app = start_hearing("lane-swap", "3-");
  ASSERT_FALSE(HasFailure());
  shot("3-english-heard");

  const std::size_t cleared_before = logged("Clearing recognizers for model switch while idle");
  bool during_load = false;
  for (int attempt = 0; attempt < 6 && !during_load; ++attempt) {
    const bool german = attempt % 2 == 0;
    const std::string code = german ? "de" : "en";
    const std::string model = "whisper_tiny_" + code;
    const stdfs::path& wav = german ? *german_wav : game_wav_;
    SCOPED_TRACE("pick " + std::to_string(attempt + 1) + ": " + code);
    const std::string swap = "-> " + model + ")";
    const std::size_t swaps = logged(swap);
    const int lines = eval(std::string("return ") + kFinishedGameLines).get<int>();
    // The sentence begins to play, and the player picks its language meanwhile.
    const std::int64_t voice_from = now_ms();
    ASSERT_FALSE(play_for_hearing(kGameSink, wav, [&] { choose("#partner-language", code); }).empty());
    ASSERT_TRUE(until_logged(swap, swaps + 1, 60s)) << "the pick did not reach the engine as a model switch\n"
                                                    << apps_->log_text();
    // Heard to its end, and shown as one more finished line of the game lane (what the line says
    // is the recogniser's and the confidence gate's affair, not the swap's). A line the gate held
    // back ("Speech heard, but not clearly enough to show") is the sentence's line too, but shows
    // no words to tell whether all of it was heard: that pick judges nothing and the next one goes.
    const int held_back = eval(std::string("return ") + kHeldBackGameLines).get<int>();
    const auto ended = until("return " + heard_and_shown_expr() + " && " + std::string(kFinishedGameLines) + " > " +
                                 std::to_string(lines) + " || " + kHeldBackGameLines + " > " + std::to_string(held_back),
                             60s);
    EXPECT_TRUE(ended) << ended.waited_for << "\n" << history().dump() << "\n" << apps_->log_text();
    if (HasFailure()) break;
    if (eval(std::string("return ") + kHeldBackGameLines).get<int>() > held_back) {
      std::printf("pick %d (%s): the sentence's line was held back by the confidence gate; the next pick judges\n",
                  attempt + 1, code.c_str());
      continue;
    }
    const std::string log = apps_->log_text();
    const auto loaded = last_logged_at(log, "Successfully loaded Sherpa recognizer for model: " + model);
    ASSERT_TRUE(loaded) << log;
    const auto switched = last_logged_at(log, swap);
    ASSERT_TRUE(switched) << log;
    // The engine began to build the new recogniser before the sentence's voice ended, and had it
    // in only after the sentence began.
    during_load = *switched < last_voice_end_ms_ && *loaded > voice_from;
    std::printf("pick %d (%s): the switch began %lld ms before the end of the sentence's voice, the recogniser was in "
                "%lld ms after the sentence began to play\n",
                attempt + 1, code.c_str(), static_cast<long long>(last_voice_end_ms_ - *switched),
                static_cast<long long>(*loaded - voice_from));
    if (during_load) shot("3-heard-while-" + code + "-loaded");
  }
  EXPECT_TRUE(during_load) << "no sentence was played while its recogniser loaded\n" << apps_->log_text();
  EXPECT_EQ(logged("Clearing recognizers for model switch while idle"), cleared_before)
      << "a pick while the session runs must not drop the lanes' recognisers";
  EXPECT_EQ(logged("no line is shown for it"), 0U) << apps_->log_text();
  EXPECT_EQ(eval(kTiles), json({{"micMuted", "Listening"}, {"desktopMuted", "Listening"}}));
  shot("3-after-the-picks");
  quit(app);
}

// The player's game lane on four cores and 12 GiB: English is heard by base, German by small,
// whose resource is whisper-base's files here (CI cannot afford the real small; the model chosen,
// its download and the lane that takes it over are what the player meets, the words are base's).
// The processor decodes small in a line's time: its figure is given, since measured here, on a
// loaded machine, base's files standing in for small can miss it, and the engine then rightly
// keeps base for German.
class PickHearing : public LaneHearing {
 protected:
  PickHearing() {
    catalogue_recognizers_ = "tiny,base";
    played_computer_ = "cores=4 memory_mb=12288 small=0.39";
    shot_prefix_ = "pick-hearing-";
  }
  void start_cloud() override {
    LaneHearing::start_cloud();
    ASSERT_FALSE(HasFatalFailure());
    serve_base_as("small");
  }
};

// The player picks German for the game lane while the session runs, and the game says a German
// sentence 0.3 s later: the first time while German's model is still being fetched (base stands in
// meanwhile), the second time with it on disk, loading. Each time the line has the sentence's words
// from its first to its last: as many words as the sentence less two at least (base writes "Der
// Gegner kommt" as two words now and then), two of them the sentence's own (the recogniser's
// spelling aside); a pick that took the sentence's first words leaves a line of its last one or two
// ("Links").
TEST_F(PickHearing, AGermanSentenceSaidJustAfterTheGermanPickGivesAllItsWords) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  stdfs::create_directories(dir() / "speech" / "de-long");
  const std::string said = "Der Gegner kommt von links.";
  const auto german_wav = test::write_speech_wav(said, dir() / "speech" / "de-long", "de");
  ASSERT_TRUE(german_wav) << german_wav.error();
  const pid_t app = start_hearing("lane-pick", "4-");
  ASSERT_FALSE(HasFailure());
  ASSERT_GE(logged("Successfully loaded Sherpa recognizer for model: whisper_base_en"), 1U) << apps_->log_text();

  // The game lane's last finished line, as the history shows it.
  const auto last_game_line = [&] {
    return eval("const e = [...document.querySelectorAll('.history-entry.from-desktop')].filter(e => e.dataset.status "
                "!== 'streaming' && e.dataset.status !== 'pending').pop(); return e?.querySelector('.original')?."
                "textContent ?? null");
  };
  const std::size_t words = test::words_of(said).size();
  for (const char* pick : {"small still to be fetched", "small on disk"}) {
    SCOPED_TRACE(pick);
    const std::size_t small_loads = logged("Successfully loaded Sherpa recognizer for model: whisper_small_de");
    const int lines = eval(std::string("return ") + kFinishedGameLines).get<int>();
    choose("#partner-language", "de");
    const std::int64_t picked_at = now_ms();
    std::this_thread::sleep_for(300ms);  // the game's sentence comes 0.3 s after the pick
    ASSERT_FALSE(play_for_hearing(kGameSink, *german_wav).empty());
    expect_heard_and_one_more_line(lines);
    const json line = last_game_line();
    const std::string shown = line.is_string() ? line.get<std::string>() : std::string{};
    // The pick loads small, by the end of the line or, on a loaded machine, after it (base hears
    // the lane meanwhile).
    EXPECT_TRUE(until_logged("Successfully loaded Sherpa recognizer for model: whisper_small_de", small_loads + 1, 600s))
        << apps_->log_text();
    const std::string log = apps_->log_text();
    const auto loaded = last_logged_at(log, "Successfully loaded Sherpa recognizer for model: whisper_small_de");
    std::printf("%s: small in %lld ms after the pick; said \"%s\", shown \"%s\"\n", pick,
                loaded ? static_cast<long long>(*loaded - picked_at) : -1LL, said.c_str(), shown.c_str());
    EXPECT_GE(test::words_of(shown).size() + 2, words) << "shown: " << shown << "\n" << log;
    EXPECT_GE(test::words_shared(said, shown), 2U) << "shown: " << shown << "\n" << log;
    shot(std::string("4-german-") + (small_loads == 0 ? "fetched" : "on-disk"));
    // Back to English, until the lane runs base again.
    const std::string back = "Background swap committed for stream 1 -> whisper_base_en";
    const std::size_t english = logged(back);
    choose("#partner-language", "en");
    EXPECT_TRUE(until_logged(back, english + 1, 60s)) << apps_->log_text();
  }
  EXPECT_EQ(logged("no line is shown for it"), 0U) << apps_->log_text();
  quit(app);
}

// The player's road with German's model still downloading: its file held half-way for a while, as
// a large download takes its time (base stands in for it meanwhile, and hears the lane once the
// wait for it runs out).
class TrueRoad : public PickHearing {
 protected:
  TrueRoad() { shot_prefix_ = "true-road-"; }
  void start_cloud() override {
    LaneHearing::start_cloud();
    ASSERT_FALSE(HasFatalFailure());
    serve_base_as("small", 40s);
  }
};

// The player picks German for the game lane while its model is still downloading, and the game
// says a German sentence 0.3 s later. From the end of the sentence the page shows a live line of
// the game lane saying that it waits for the German speech model, before the model is in; then the
// sentence's line, in words, takes its place.
TEST_F(TrueRoad, ASentenceWaitingForItsSpeechModelShowsALiveLineSayingSo) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  stdfs::create_directories(dir() / "speech" / "de-wait");
  const auto german_wav = test::write_speech_wav("Der Gegner kommt von links.", dir() / "speech" / "de-wait", "de");
  ASSERT_TRUE(german_wav) << german_wav.error();
  const pid_t app = start_hearing("true-road-wait", "1-");
  ASSERT_FALSE(HasFailure());
  const std::string small_in = "Successfully loaded Sherpa recognizer for model: whisper_small_de";
  ASSERT_EQ(logged(small_in), 0U) << apps_->log_text();
  const int lines = eval(std::string("return ") + kFinishedGameLines).get<int>();

  choose("#partner-language", "de");
  std::this_thread::sleep_for(300ms);  // the game's sentence comes 0.3 s after the pick
  ASSERT_FALSE(play_for_hearing(kGameSink, *german_wav).empty());
  // The game lane's live line waiting for its model: its id, what it says, the languages it names,
  // and whether it is shown live.
  constexpr const char* kWaiting =
      "const e = [...document.querySelectorAll('.history-entry.from-desktop')].find(e => "
      "!!e.querySelector('.translated.is-waiting-model')); return e ? {id: e.dataset.id, status: e.dataset.status, "
      "says: e.querySelector('.translated').textContent, langs: e.querySelector('.langs')?.textContent ?? null, "
      "live: !!e.querySelector('.live-pill')} : null";
  ASSERT_TRUE(until(std::string("return (() => {") + kWaiting + "})() !== null", 60s))
      << history().dump() << "\n" << apps_->log_text();
  const json waiting = eval(kWaiting);
  // Seen before German's model was in.
  EXPECT_EQ(logged(small_in), 0U) << "the waiting line came only once the model was in\n" << apps_->log_text();
  // The overlay, drawn from the same events (as the OBS view is), says so too.
  EXPECT_TRUE(until("return [...document.querySelectorAll('.ov-line.is-waiting-model .ov-primary')].some(p => "
                    "p.textContent === 'Waiting for the German speech model…')",
                    20s, "overlay"))
      << eval(kOverlayLines, "overlay").dump();
  shot("1-waiting-for-the-german-model");
  shot("1-waiting-in-the-overlay", "overlay");
  std::printf("the waiting line: %s\n", waiting.dump().c_str());
  EXPECT_EQ(waiting.value("says", ""), "Waiting for the German speech model…") << waiting.dump();
  EXPECT_THAT(waiting.value("langs", ""), ::testing::StartsWith("German → ")) << waiting.dump();
  EXPECT_EQ(waiting.value("status", ""), "streaming") << waiting.dump();
  EXPECT_TRUE(waiting.value("live", false)) << waiting.dump();

  // The sentence's line takes its place, under the same id, in words; nothing waits any more.
  expect_heard_and_one_more_line(lines);
  const std::string same =
      "document.querySelector(" + json(".history-entry[data-id=\"" + waiting.value("id", "") + "\"]").dump() + ")";
  const json filled = eval("const e = " + same + "; return e ? {status: e.dataset.status, waits: "
                           "!!e.querySelector('.is-waiting-model'), says: e.querySelector('.translated')?.textContent "
                           "?? ''} : null");
  std::printf("the line that took its place: %s\n", filled.dump().c_str());
  ASSERT_TRUE(filled.is_object()) << history().dump();
  EXPECT_NE(filled.value("status", ""), "streaming") << filled.dump();
  EXPECT_FALSE(filled.value("waits", true)) << filled.dump();
  EXPECT_FALSE(test::words_of(filled.value("says", "")).empty()) << filled.dump();
  EXPECT_EQ(eval("return document.querySelectorAll('.is-waiting-model').length"), 0) << history().dump();
  EXPECT_EQ(logged("no line is shown for it"), 0U) << apps_->log_text();
  shot("1-the-line-in-words");
  // Whichever came first, the model or the wait for it running out (base then hears the line), is
  // the engine's affair: told, not judged.
  if (const auto loaded = last_logged_at(apps_->log_text(), small_in))
    std::printf("German's model was in %lld ms after the sentence's voice ended\n",
                static_cast<long long>(*loaded - last_voice_end_ms_));
  else
    std::printf("German's model was not in yet when the line came in words\n");
  quit(app);
}

}  // namespace
}  // namespace kavrel::testing
