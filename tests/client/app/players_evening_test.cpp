// A player's evening in the real application, from a fresh data folder to a
// relaunch, on its own virtual display, against the cloud stand-in in this
// process (its request log read back), a private PulseAudio daemon and a
// desktop keyring: onboarding with samples shared and statistics allowed, the
// models the languages need downloaded from the catalogue `make run` serves,
// then a game starting, which turns gaming mode on.
//
// Every step leaves screenshots "ui-screenshots/evening-<step>-*.png" in the
// build tree; the checks look for elements and texts, never for pixels.
#include <sys/prctl.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/client/app/chat_area.h"
#include "tests/client/app/chat_window.h"
#include "tests/client/app/game_process.h"
#include "tests/client/app/player_session.h"
#include "tests/client/app/release_feed.h"
#include "tests/client/app/tone.h"
#include "core/crypto/sha256.h"
#include "devcloud/acquisition_intake.h"
#include "devcloud/crash_intake.h"
#include "devcloud/session_intake.h"
#include "devcloud/training_routes.h"
#include "devcloud/voice_gateway.h"
#include "platform/audio/pulse_host.h"
#include "tests/support/pulse/tape.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::testing {
namespace {

// The game the player starts: a program under its executable's name, and its name as shown.
constexpr const char* kGameExe = "tekken8.exe";
constexpr const char* kGameId = "tekken8";
constexpr const char* kGameName = "Tekken 8";
// The game's dictionary on the stand-in: "jungler", which the test recogniser hears in place of
// "team" only when it is a hotword.
constexpr const char* kGameDictionary = "metadata: {name: tekken8, version: '1'}\nsettings: {merge_strategy: override}\n"
                                        "hotwords:\n  - {phrase: jungler}\n";

// The game's text chat as it stands when the player selects it, the line that comes next, and
// where its box stands on the 1280 x 1024 display.
const std::vector<std::string> kChatRows = {"[21:01] Mira: meet me at the north gate",
                                            "[21:02] Toma: ready when you are"};
constexpr const char* kChatNext = "[21:03] Mira: bring the old map";
const std::vector<std::string> kChatSaid = {"meet me at the north gate", "ready when you are", "bring the old map"};
constexpr int kChatX = 460;
constexpr int kChatY = 704;
// The cloud voice the player's translations are spoken in, the virtual cable's monitor (what the
// other players hear), and the pitch of the microphone's tone while a translation plays (well
// away from every cloud-voice pitch: 200 Hz + 25 Hz steps up to 1775 Hz).
constexpr const char* kVoice = "devcloud-alto";
constexpr const char* kCableMonitor = "kavrel_cable.monitor";
constexpr double kMicToneHz = 2650.0;

class PlayersEvening : public PlayerSession {
 protected:
  PlayersEvening() {
    preinstalled_models_ = false;
    share_samples_ = true;
    use_keyring_ = true;
    shot_prefix_ = "ui-screenshots/evening-";
  }

  void SetUp() override {
    // The player runs an installed copy of this build, which can update itself; the version it
    // relaunches into is started by the ending one and found as this process's child.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    PlayerSession::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    root_ = dir() / "install";
    version_ = slurp(releases::installed_build() / "share" / "kavrel" / "VERSION");
    while (!version_.empty() && std::isspace(static_cast<unsigned char>(version_.back()))) version_.pop_back();
    ASSERT_FALSE(version_.empty());
    releases::install_as(root_, version_);
    ASSERT_FALSE(HasFatalFailure());
    program_ = root_ / "current" / "bin" / "kavrel-client";
    releases_.emplace(local_cloud_->server(), local_cloud_->base_url(), dir(), served_.files);
    // Voice out's cloud voice: its preset in the application's voice folder and the synthesis
    // payloads an installation leaves (placeholders: the cloud voice speaks every sentence), which
    // the catalogue does not serve.
    const stdfs::path kavrel_data = dir() / "data" / "kavrel";
    stdfs::create_directories(kavrel_data / "voice" / "presets");
    std::ofstream(kavrel_data / "voice" / "presets" / (std::string(kVoice) + ".wav")) << "RIFF";
    install_synthesis_placeholders(kavrel_data);
    tone_wav_ = write_tone_wav(dir() / "speech" / "mic-tone.wav", kMicToneHz, kMicToneSeconds, 0.3);
    short_tone_wav_ = write_tone_wav(dir() / "speech" / "mic-short-tone.wav", kMicToneHz, 1.0, 0.3);
    audio_ = platform::audio::make_pulse_host(pulse_->server());
  }

  void start_cloud() override {
    serve_make_run_catalogue();
    ASSERT_FALSE(HasFatalFailure());
    // The recognizer whose words the checks know, so that the game's hotword is heard.
    serve_generated_english_zipformer();
    // The cloud voice at a slower pace, so that the tone played while it speaks starts before it ends.
    local_cloud_->server().websocket(devcloud::voice_gateway::kPath,
                                     devcloud::voice_gateway::default_handler(kSlowVoiceMsPerPoint));
    // A moment, so that the models panel is seen with its progress.
    hold_the_recognizer_half_way(4s);
    // The game's own manifest: its English dictionary, which holds a word the recogniser has a
    // little behind what it hears without it.
    devcloud::catalogue::Catalogue game;
    game.version = 1;
    game.generated_at = catalogue_.generated_at;
    devcloud::catalogue::Entry words;
    words.id = std::string("hotword/games/") + kGameId + "/en";
    words.category = "hotword";
    words.display_name = std::string(kGameName) + " words (English)";
    words.description = "The game's words for recognition.";
    words.version = "1";
    words.file = "hotwords.yaml";
    words.size_bytes = std::string_view(kGameDictionary).size();
    words.sha256 = crypto::sha256_hex(kGameDictionary);
    game.entries.push_back(words);
    served_.files->put(words.file, kGameDictionary);
    served_.manifest->publish_game(kGameId, devcloud::catalogue::manifest_json(game, local_cloud_->base_url(), *served_.manifest));
  }

  json heard_gaming(const std::string& name, const std::string& window = "main") {
    return eval(gaming_events_of(name), window);
  }

  // Waits for `count` translated batches of screen translation; they then. When they do not come,
  // the whole screen is kept as "evening-4-chat-not-read.png", to see what stood over the chat box.
  json translated_batches(std::size_t count, std::chrono::milliseconds bound = 120s) {
    const bool read = until("const t = (() => {" + std::string(kTranslated) + "})(); return t.length >= " +
                                std::to_string(count),
                            bound);
    if (!read)
      std::system(("import -window root '" +
                   (stdfs::path(KAVREL_BINARY_DIR) / "ui-screenshots" / "evening-4-chat-not-read.png").string() + "'")
                      .c_str());
    EXPECT_TRUE(read) << eval(kTranslated).dump() << "\n" << eval("return window.__ocrUpdates.slice(-3)").dump() << "\n"
                      << apps_->log_text();
    return eval(kTranslated);
  }
  // The overlay's translations, as drawn, in their order.
  json overlay_texts() { return eval("return [...document.querySelectorAll('.ov-line .ov-primary')].map(e => e.textContent)", "overlay"); }

  // Where the stand-in's request log stood when the player declined crash reports.
  std::size_t declined_from_ = 0;
  std::optional<ChatWindow> chat_;
  stdfs::path tone_wav_;
  stdfs::path short_tone_wav_;
  std::shared_ptr<platform::audio::Host> audio_;
  // The install root of the application the player runs, its version, and the feed of releases.
  stdfs::path root_ = stdfs::path();
  std::string version_;
  std::optional<releases::ReleaseFeed> releases_;

  stdfs::path program_of(const std::string& version) const { return root_ / "versions" / version / "bin" / "kavrel-client"; }
  // The version after `version` ("0.19.2" -> "0.20.0").
  static std::string next_version(const std::string& version) {
    const auto dot = version.find('.');
    const auto second = version.find('.', dot + 1);
    return version.substr(0, dot) + "." + std::to_string(std::stoi(version.substr(dot + 1, second - dot - 1)) + 1) + ".0";
  }
};

TEST_F(PlayersEvening, FromAFreshFolderThroughAGameToARelaunch) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const auto started_at = std::chrono::steady_clock::now();
  pid_t app = start_app("evening", /*quick_statistics=*/true);
  ASSERT_FALSE(HasFatalFailure());

  // 1. A fresh data folder: onboarding signs the player in, shares samples, takes the languages and
  //    the devices; the models panel downloads what the languages need, with its progress.
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("1-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());
  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=models]");
  see_the_recognizer_downloading();
  ASSERT_FALSE(HasFatalFailure());
  shot("1-models-downloading");
  install_every_model();
  ASSERT_FALSE(HasFatalFailure());
  shot("1-models-installed");
  // Samples are shared and session statistics allowed, as the privacy page shows.
  click(".kv-nav-item[data-panel=privacy]");
  ASSERT_TRUE(until("const c = document.getElementById('kv-data-collection'); "
                    "const s = document.querySelector('input#kv-session-telemetry, #kv-session-telemetry input'); "
                    "return !!c && c.checked && !!s && s.checked"))
      << eval("return document.querySelector('.kv-settings-content')?.innerText").dump();
  const auto consent = requests_to("PATCH", "/api/v1/consent/preferences");
  ASSERT_FALSE(consent.empty());
  EXPECT_EQ(json::parse(consent.back().body).value("allow_data_collection", false), true) << consent.back().body;
  // The player declines crash reports (and with them the install's acquisition events): from now
  // on nothing of either may reach the stand-in.
  const std::string crash = "document.querySelector('input#kv-crash-reports, #kv-crash-reports input')";
  ASSERT_TRUE(until("const i = " + crash + "; return !!i && i.checked && !i.disabled"));
  eval(crash + ".click(); return true");
  ASSERT_TRUE(until("const i = " + crash + "; return !i.checked && !i.disabled"));
  declined_from_ = local_cloud_->server().requests().size();
  shot("1-privacy");

  // 2. A game starts: gaming mode turns on with its profile, and the overlay goes into game mode.
  ASSERT_TRUE(eval(kRecordGaming).is_boolean());
  ASSERT_TRUE(until("return document.readyState === 'complete' && !!window.__KAVREL_IPC__", 30s, "overlay"));
  ASSERT_TRUE(eval(kRecordGaming, "overlay").is_boolean());
  ASSERT_TRUE(wait_for_log("Game detection service started", 30s)) << apps_->log_text();
  click(".kv-nav-item[data-panel=\"gaming\"]");
  ASSERT_TRUE(until("return !!document.querySelector('[data-field=\"gaming-enabled\"][data-value=\"off\"]')"));
  GameProcess game(dir(), kGameExe);
  ASSERT_GT(game.pid(), 0);
  ASSERT_TRUE(until("return window.__gaming.some(e => e.event === 'game-detection-event' && "
                    "e.payload.type === 'game_started' && e.payload.game_id === " + json(kGameId).dump() + ")",
                    30s))
      << heard_gaming("game-detection-event").dump();
  ASSERT_TRUE(wait_for_log(std::string("[GAMING] engine game: ") + kGameId + " (gaming true", 30s)) << apps_->log_text();
  EXPECT_TRUE(until("return window.__gaming.some(e => e.event === 'gaming-mode-event' && e.payload.type === 'enabled')"))
      << heard_gaming("gaming-mode-event").dump();
  const json status = page::invoke(*control_, "get_gaming_mode_ui_status", json::object())["ok"];
  EXPECT_EQ(status["enabled"], true) << status.dump();
  EXPECT_EQ(status["currentGameId"], kGameId) << status.dump();
  EXPECT_TRUE(until("return document.querySelector('[data-field=\"gaming-enabled\"]')?.dataset.value === 'on' && "
                    "document.querySelector('[data-field=\"gaming-game\"]')?.textContent === " +
                    json(kGameName).dump()))
      << eval("return document.querySelector('.kv-settings-content')?.innerText ?? null").dump();
  shot("2-gaming-panel");
  EXPECT_TRUE(until("return window.__gaming.some(e => e.event === 'gaming-overlay-active' && e.payload === true)", 30s,
                    "overlay"));
  EXPECT_FALSE(page::invoke(*control_, "show_overlay", json::object()).contains("error"));
  EXPECT_TRUE(until("return document.querySelector('[data-field=\"overlay-game\"]')?.textContent === " +
                    json(kGameName).dump() + " && document.querySelector('.ov-frame')?.classList.contains('is-gaming')",
                    30s, "overlay"));
  shot("2-overlay", "overlay");
  // The game's dictionary came with it, and the dictionaries were read again.
  EXPECT_TRUE(wait_for_log(std::string("[HOTWORD-DL] Queued per-game hotword for en (") + kGameId + ")", 30s))
      << apps_->log_text();
  EXPECT_TRUE(wait_for_log("Hotword dictionaries reloaded: 17 entries from 2 dictionaries", 30s)) << apps_->log_text();

  // 3. Translation runs; a browser source is open on the OBS bridge. The game's speech, then the
  //    player's: both in the history, the overlay and the browser source, in that order.
  click(".nav-item[data-page=translate]");
  start_translation();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(until("return await window.__KAVREL_IPC__.invoke('get_overlay_visible', {}) === true"))
      << apps_->log_text();
  open_obs_view();
  ASSERT_FALSE(HasFatalFailure());
  json entries;
  hear_the_game_then_the_player(entries);
  ASSERT_FALSE(HasFatalFailure());
  shot("3-history");
  ASSERT_EQ(entries.size(), 2U) << entries.dump();
  const std::vector<std::string> recognised = expect_game_then_player(entries);
  // The game's hotword was recognised: the recogniser heard "jungler" where it hears "team" alone.
  ASSERT_EQ(recognised.size(), 2U);
  EXPECT_TRUE(recognised[0].starts_with("enemy jungler pushing")) << recognised[0] << "\n" << apps_->log_text();
  EXPECT_TRUE(until("return document.querySelectorAll('.ov-line').length >= 2", 30s, "overlay"));
  expect_lines_of_history([&] { return eval(kOverlayLines, "overlay"); }, "overlay window");
  shot("3-overlay", "overlay");
  expect_lines_of_history([&] { return obs_view_->ask("lines 2 evening-3-obs", "lines", 60s)["lines"]; }, "OBS view");

  // 4. A game's chat box in a window: the player selects its area and the run reads it; each new
  //    chat line appears translated in the overlay once, while speech goes on being translated.
  //    (The main window stands aside, off the chat box.)
  ASSERT_TRUE(invoke("plugin:window|set_position", json{{"label", "main"}, {"x", -300}, {"y", 0}}).contains("ok"));
  stdfs::create_directories(dir() / "chat");
  auto chat = ChatWindow::open(dir() / "chat", kChatX, kChatY, kChatRows);
  ASSERT_TRUE(chat) << chat.error();
  chat_.emplace(std::move(*chat));
  ASSERT_TRUE(eval_as<bool>(kRecordScreenTranslation));
  // The player's set-up from before: into Japanese.
  save_chat_setup(dir() / "data" / "kavrel", {{"monitorIndex", 0}, {"intervalMs", 500}, {"targetLanguage", "ja"},
                                              {"translate", true}, {"mode", "chat"}, {"output", "app"}});
  const json opened = invoke("auto_ocr_select_region", json{{"monitorIndex", 0}, {"keepRunningArea", false}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump() << apps_->log_text();
  const json area = {{"x", kChatX}, {"y", kChatY}, {"width", ChatWindow::kWidth}, {"height", ChatWindow::kHeight}};
  const json chosen = drag_over_area_and_confirm(*control_, *apps_, area,
                                                 stdfs::path(KAVREL_BINARY_DIR) / "ui-screenshots" / "evening-4-selecting.png");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(chosen.value("purpose", ""), "region") << chosen.dump();
  // "Translate this area" starts the run on it, with the saved set-up.
  const json run = run_reading(*control_, *apps_, chosen["region"]);
  ASSERT_FALSE(run.is_null());
  EXPECT_EQ(run["config"]["targetLanguage"], "ja") << run.dump();
  json batches = translated_batches(2);
  ASSERT_EQ(batches.size(), 2U) << batches.dump();
  // A new chat line while the game's character speaks again.
  ASSERT_TRUE(chat_->show({kChatRows[0], kChatRows[1], kChatNext}));
  ASSERT_FALSE(play_for_hearing(kGameSink, game_wav_).empty());
  batches = translated_batches(3);
  ASSERT_TRUE(until_heard(60s)) << history().dump() << apps_->log_text();
  ASSERT_TRUE(until("return [...document.querySelectorAll('.history-entry.from-desktop')].filter(e => "
                    "e.dataset.status !== 'streaming' && e.dataset.status !== 'pending' && "
                    "!!e.querySelector('.translated:not(.placeholder)')).length >= 2",
                    60s))
      << history().dump() << apps_->log_text();
  ASSERT_EQ(batches.size(), 3U) << "a chat line came twice: " << batches.dump();
  json ocr_wanted = json::array();
  for (std::size_t i = 0; i < batches.size(); ++i) {
    SCOPED_TRACE(batches[i].dump());
    EXPECT_THAT(batches[i]["ocr"].get<std::string>(), ::testing::HasSubstr(kChatSaid[i]));
    EXPECT_EQ(batches[i]["translated"], devcloud::translate_routes::stand_in_translation(batches[i]["ocr"], "ja"));
    ocr_wanted.push_back(batches[i]["translated"]);
  }
  const json spoken = eval("return [...document.querySelectorAll('.history-entry.from-desktop')].at(-1)"
                           ".querySelector('.translated:not(.placeholder)').textContent");
  ASSERT_TRUE(spoken.is_string()) << history().dump();
  // The overlay shows each chat line's translation once, in order, and the new speech's.
  const std::string overlay_check =
      "const p = [...document.querySelectorAll('.ov-line .ov-primary')].map(e => e.textContent); "
      "const wanted = " + ocr_wanted.dump() + "; "
      "return wanted.every(w => p.filter(t => t === w).length === 1) && "
      "wanted.map(w => p.indexOf(w)).every((at, i, all) => i === 0 || at > all[i - 1]) && p.includes(" +
      spoken.dump() + ")";
  EXPECT_TRUE(until(overlay_check, 30s, "overlay")) << overlay_texts().dump() << "\nwanted " << ocr_wanted.dump()
                                                     << " and " << spoken.dump();
  shot("4-overlay", "overlay");
  EXPECT_EQ(std::system(("import -window root '" +
                         (stdfs::path(KAVREL_BINARY_DIR) / "ui-screenshots" / "evening-4-screen.png").string() + "'")
                            .c_str()),
            0);
  const json stopped = invoke("auto_ocr_stop", json::object());
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  EXPECT_TRUE(until("return window.__ocrStopped.length >= 1", 30s)) << eval("return window.__ocrStopped").dump();

  // 5. Voice out on, through the cable and the voice-out panel, the microphone passed through: the
  //    player's translated speech is heard on the cable's monitor, and the microphone is not while
  //    it plays.
  ASSERT_TRUE(invoke("plugin:window|set_position", json{{"label", "main"}, {"x", 0}, {"y", 0}}).contains("ok"));
  ASSERT_TRUE(invoke("voice_out_install_driver", json::object()).contains("ok"));
  ASSERT_TRUE(invoke("voice_out_set_voice", json{{"voice", kVoice}}).contains("ok"));
  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=voiceOut]");
  ASSERT_TRUE(until("return !!document.getElementById('kv-vo-device')", 30s))
      << eval("return document.querySelector('.kv-settings-content')?.innerText").dump() << apps_->log_text();
  const std::string cable = option_labelled("#kv-vo-device", "Kavrel Virtual Audio Cable");
  ASSERT_FALSE(cable.empty()) << eval("return document.getElementById('kv-vo-device').outerHTML").dump();
  choose("#kv-vo-device", cable);
  click("#kv-vo-passthrough");
  ASSERT_TRUE(until("const s = await window.__KAVREL_IPC__.invoke('voice_out_status', {}); "
                    "return s.device === " + json(cable).dump() + " && s.passthrough"))
      << invoke("voice_out_status", json::object()).dump() << apps_->log_text();
  ASSERT_TRUE(invoke("voice_out_set_enabled", json{{"enabled", true}}).contains("ok"));
  click(".kv-nav-item[data-panel=privacy]");
  click(".kv-nav-item[data-panel=voiceOut]");
  ASSERT_TRUE(until("const e = document.getElementById('kv-vo-enabled'); return !!e && e.checked && "
                    "document.getElementById('kv-vo-passthrough')?.checked"))
      << eval("return document.querySelector('.kv-settings-content')?.innerText").dump();
  shot("5-voice-out");
  // The player now speaks English with players who speak German, a language the cloud voice
  // speaks (this machine has no graphics processor for the voices made on the machine):
  // translation starts again with these languages.
  click(".nav-item[data-page=translate]");
  click(".start-btn.is-running");
  ASSERT_TRUE(until("return window.__events.some(e => e.name === 'translation-stopped') && "
                    "!document.querySelector('.start-btn').classList.contains('is-running')"))
      << apps_->log_text();
  choose("#own-language", "en");
  choose("#partner-language", "de");
  auto cable_tape = Tape::record(*audio_, kCableMonitor);
  ASSERT_TRUE(cable_tape) << cable_tape.error();
  // While nothing is spoken the microphone reaches the cable (played again until the forwarder,
  // which opens the microphone in its own passes, carries it). Checked before the start, so that
  // the recogniser takes none of these tones for speech to be translated and spoken.
  const auto forwarded = [&] {
    const auto marks = heard(cable_tape.value()->copy(), kMicToneHz);
    return std::count(marks.begin(), marks.end(), true) >= 50;
  };
  for (int attempt = 0; attempt < 15 && !forwarded(); ++attempt) {
    ASSERT_TRUE(pulse_->play(kHeadsetSink, short_tone_wav_));
    wait_until(forwarded, 2s);
  }
  ASSERT_TRUE(forwarded()) << "the microphone was not forwarded to the cable while nothing was spoken";
  start_translation();
  ASSERT_FALSE(HasFatalFailure());
  eval(R"(
      window.__voice = [];
      for (const name of ['translation-result', 'voice-out-speaking', 'voice-out-stopped'])
        window.__KAVREL_IPC__.listen(name, e => window.__voice.push({name: e.event, payload: e.payload}));
      return true)");
  // The player speaks; while the translation is spoken, the microphone carries a tone.
  const std::size_t voice_from = cable_tape.value()->size() / (Tape::kRate / 100);
  ASSERT_TRUE(pulse_->play(kHeadsetSink, mic_wav_));
  ASSERT_TRUE(until("return window.__voice.some(e => e.name === 'voice-out-speaking')", 60s))
      << eval("return window.__voice").dump() << apps_->log_text();
  const std::size_t tone_from = cable_tape.value()->size() / (Tape::kRate / 100);
  ASSERT_TRUE(pulse_->play(kHeadsetSink, tone_wav_));
  ASSERT_TRUE(until("return window.__voice.some(e => e.name === 'voice-out-stopped')", 30s))
      << eval("return window.__voice").dump();
  wait_until([&] {
    const auto marks = heard(cable_tape.value()->copy(), kMicToneHz);
    return std::count(marks.begin() + std::min(marks.size(), tone_from), marks.end(), true) >= 50;
  }, 30s);
  const json voice_events = eval("return window.__voice");
  const std::vector<float> on_cable = cable_tape.value()->copy();
  cable_tape->reset();
  // What was spoken, told by the cloud voice's pitch on the cable: the text of the first
  // "voice-out-speaking", one of the microphone's final translations.
  const SpokenText voice = spoken_text(voice_events, on_cable, voice_from);
  const std::size_t best = voice.windows;
  const double voice_hz = voice.hz;
  ASSERT_GE(best, 10U) << "no translation's cloud voice on the cable: " << voice_events.dump();
  // The voice on the cable starts where its tone is heard and little else (the player's speech,
  // forwarded before it, has energy near its pitch in some windows), and lasts while its tone is
  // heard at all (a microphone let through over it must not end it early).
  const auto voice_alone_on_cable = heard_alone(on_cable, voice_hz);
  const auto voice_on_cable = heard(on_cable, voice_hz);
  const auto mic_on_cable = heard(on_cable, kMicToneHz);
  const auto starts = first_run(voice_alone_on_cable, voice_from, true, 10);
  if (!starts) write_tape_wav(stdfs::path(KAVREL_BINARY_DIR) / (shot_prefix_ + "cable.wav"), on_cable);
  ASSERT_TRUE(starts) << "the cloud voice never reached the cable for 100 ms at once: heard in " << best
                      << " windows from " << voice_from << " of " << voice_on_cable.size() << " at " << voice_hz
                      << " Hz (runs heard:" << runs_of(voice_on_cable, voice_from) << "; alone:"
                      << runs_of(voice_alone_on_cable, voice_from) << "; microphone tone:"
                      << runs_of(mic_on_cable, voice_from) << "); the cable is in " << shot_prefix_
                      << "cable.wav; " << voice_events.dump();
  const auto ends = first_run(voice_on_cable, *starts, false, 10);
  ASSERT_TRUE(ends);
  const auto tone_on_cable = first_run(mic_on_cable, *starts, true, 10);
  ASSERT_TRUE(tone_on_cable) << "the microphone was not forwarded after the voice";
  EXPECT_LT(tone_from + 5, *ends) << "the tone began only after the voice (" << voice.text.size() << " characters spoken)";
  EXPECT_GE(*tone_on_cable, *ends) << "the microphone was heard while the translation played";
  std::printf("[evening] cloud voice on the cable %zu..%zu, microphone tone played at %zu, on the cable from %zu (x10 ms)\n",
              *starts, *ends, tone_from, *tone_on_cable);
  shot("5-spoken");

  // 6. The stand-in offers an update: found from the tray's check, downloaded and verified, staged;
  //    installed when the player quits, and the application relaunches into it with every choice
  //    kept. The session's summary and the collected samples reached the stand-in; nothing was
  //    sent for the crash reports the player declined.
  const std::string next = next_version(version_);
  releases_->publish(next);
  ASSERT_FALSE(HasFatalFailure());
  eval("await window.__KAVREL_IPC__.invoke('plugin:event|emit', {event: 'tray-check-for-updates', payload: null}); "
       "return true");
  ASSERT_TRUE(wait_for_log("update downloaded and staged for install on exit version=" + next, 120s))
      << apps_->log_text();
  eval("await window.__KAVREL_IPC__.invoke('plugin:event|emit', {event: 'tray-check-for-updates', payload: null}); "
       "return true");
  EXPECT_TRUE(until("return [...document.querySelectorAll('.toast')].some(t => /Update ready/.test(t.innerText))"))
      << eval("return document.body.innerText").dump();
  shot("6-update-ready");
  click(".start-btn.is-running");
  EXPECT_TRUE(until("return !document.querySelector('.start-btn').classList.contains('is-running')")) << apps_->log_text();
  quit(app);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(stdfs::read_symlink(root_ / "current"), "versions/" + next);
  std::optional<pid_t> relaunched;
  for (const auto end = std::chrono::steady_clock::now() + 60s; !relaunched && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms))
    relaunched = releases::child_running(program_of(next));
  ASSERT_TRUE(relaunched) << apps_->log_text();
  apps_->adopt(*relaunched);
  app = *relaunched;
  control_ = std::make_unique<kavrel::test::ControlClient>();
  ASSERT_TRUE(control_->connect(apps_->socket(), 90s)) << apps_->log_text();
  ASSERT_TRUE(until("return !!document.querySelector('.main-app .start-btn')", 60s))
      << eval("return document.body.innerText").dump() << apps_->log_text();
  EXPECT_EQ(eval("return !!document.querySelector('.kv-onboarding')"), false);
  EXPECT_TRUE(until("return document.getElementById('own-language')?.value === 'en' && "
                    "document.getElementById('partner-language')?.value === 'de'"))
      << eval("return [document.getElementById('own-language')?.value, document.getElementById('partner-language')?.value]");
  shot("6-relaunched");
  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=\"about\"]");
  EXPECT_TRUE(until("return document.querySelector('[data-field=version]')?.textContent === " + json(next).dump()))
      << eval("return document.querySelector('[data-field=version]')?.textContent ?? null").dump();
  shot("6-about");
  click(".kv-nav-item[data-panel=privacy]");
  EXPECT_TRUE(until("const c = document.getElementById('kv-data-collection'); "
                    "const s = document.querySelector('input#kv-session-telemetry, #kv-session-telemetry input'); "
                    "return !!c && c.checked && !!s && s.checked && !" + crash + ".checked"))
      << eval("return document.querySelector('.kv-settings-content')?.innerText").dump();
  shot("6-privacy");
  click(".kv-nav-item[data-panel=voiceOut]");
  EXPECT_TRUE(until("const e = document.getElementById('kv-vo-enabled'); return !!e && e.checked && "
                    "document.getElementById('kv-vo-passthrough')?.checked && "
                    "document.getElementById('kv-vo-device')?.value === " + json(cable).dump()))
      << eval("return document.querySelector('.kv-settings-content')?.innerText").dump();
  // What reached the stand-in: the session's summary (sent by the relaunched version at the latest)
  // and the training samples; after the decline, no crash report and no acquisition event.
  for (const auto end = std::chrono::steady_clock::now() + 90s;
       requests_to("POST", devcloud::session_intake::kPath).empty() && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(200ms)) {
  }
  EXPECT_FALSE(requests_to("POST", devcloud::session_intake::kPath).empty()) << "no session summary reached the stand-in\n"
                                                                            << apps_->log_text();
  EXPECT_FALSE(requests_to("POST", devcloud::training_routes::kSamplesPath).empty()) << "no sample reached the stand-in";
  const auto sent = local_cloud_->server().requests();
  for (std::size_t i = declined_from_; i < sent.size(); ++i) {
    EXPECT_FALSE(sent[i].path.starts_with(devcloud::crash_intake::kPath)) << sent[i].method << " " << sent[i].path;
    EXPECT_FALSE(sent[i].path.starts_with(devcloud::acquisition_intake::kPath)) << sent[i].method << " " << sent[i].path;
  }

  quit(app);
  ASSERT_FALSE(HasFatalFailure());
  std::printf("[evening] the evening took %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count());
}

}  // namespace
}  // namespace kavrel::testing
