// Voice out speaking in the real application on a machine without a graphics
// processor, with nothing put in place by hand: no synthesis files, no preset
// recording, the application's default voice.
//
// - With only the cloud voice (the stand-in offers no voice to download), the
//   set-up's failure is said in words on the voice-out panel, and a translation
//   into German is spoken by the stand-in's cloud voice into the virtual cable.
// - A preset of the cloud voice other than the default, chosen with no recording of it on this
//   computer, speaks a translation: the cloud voice is asked for it by name.
// - With this computer's Piper voice downloaded from the stand-in's catalogue
//   (its progress seen), the stand-in's cloud voice is cut off and an English line
//   is spoken by the Piper voice into the cable.
// - Set up again after Kavrel's data folder was deleted, the voice downloads again and the set-up
//   ends ready, giving no reason that did not happen.
//
// The cable's monitor is recorded; each case waits until the speech is on it and
// checks its energy and its length against the sentence. Screenshots
// "voice-out-speaks-<step>.png" are left in the build tree.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs/read_file.h"
#include "core/text/utf8.h"
#include "devcloud/download_routes.h"
#include "devcloud/resource_catalogue.h"
#include "devcloud/resource_routes.h"
#include "devcloud/voice_gateway.h"
#include "platform/audio/pulse_host.h"
#include "tests/client/app/app_session.h"
#include "tests/client/app/folder_loss.h"
#include "tests/client/app/tone.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/support/pulse/tape.h"
#include "tests/support/road/road_support.h"
#include "tests/support/common/build_doors.h"
#include "tests/support/devcloud/held_upgrades.h"

namespace kavrel::testing {
namespace {

constexpr const char* kLine = "I will defend the base until you come back.";
constexpr const char* kGermanLine = "Ich verteidige die Basis, bis du zurückkommst.";
constexpr const char* kMicFeedSink = "micfeed";
constexpr const char* kMicName = "Headset-Microphone";
constexpr const char* kCableMonitor = "kavrel_cable.monitor";
constexpr const char* kPanelText = "return document.querySelector('.kv-settings-content')?.innerText ?? ''";
// 10 ms windows.
constexpr std::size_t kWindow = Tape::kRate / 100;

// The 10 ms windows of a recording that carry sound above `level` (RMS).
std::vector<bool> loud(const std::vector<float>& s, double level = 0.01) {
  std::vector<bool> out;
  for (std::size_t at = 0; at + kWindow <= s.size(); at += kWindow) out.push_back(Tape::rms(s, at, at + kWindow) > level);
  return out;
}

// From window `from`: the first loud run of 10 windows, the number of loud windows after it, and
// the windows from its start to the last loud one (the pauses between words included).
struct Speech {
  std::optional<std::size_t> starts;
  std::size_t windows = 0;
  std::size_t span = 0;
  double rms = 0;
};
Speech speech_after(const std::vector<float>& tape, std::size_t from) {
  const auto marks = loud(tape);
  Speech out;
  out.starts = first_run(marks, from, true, 10);
  if (!out.starts) return out;
  out.windows = static_cast<std::size_t>(std::count(marks.begin() + static_cast<std::ptrdiff_t>(*out.starts), marks.end(), true));
  const auto last = std::find(marks.rbegin(), marks.rend(), true);
  out.span = static_cast<std::size_t>(marks.rend() - last) - *out.starts;
  const std::size_t end = std::min(tape.size(), (*out.starts + out.windows) * kWindow);
  out.rms = Tape::rms(tape, *out.starts * kWindow, end);
  return out;
}

// The tape from window `from` as runs of loud and quiet windows ("+23 -4 +17 ..."): what a failure
// shows of the speech, whether it was cut, quiet or late.
std::string runs_after(const std::vector<float>& tape, std::size_t from) {
  const auto marks = loud(tape);
  std::string out;
  for (std::size_t at = from; at < marks.size();) {
    std::size_t end = at;
    while (end < marks.size() && marks[end] == marks[at]) ++end;
    out += (out.empty() ? "" : " ") + std::string(marks[at] ? "+" : "-") + std::to_string(end - at);
    at = end;
  }
  return out;
}

// The characters a voice reads aloud for `text`, for the upper bound of its length: a digit is
// read as its name, and a tag in brackets ("[en]") or a word of up to four capitals ("ECHT")
// letter by letter, each letter's name about three characters long.
double read_aloud_length(std::string_view text) {
  double total = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string_view word = text.substr(at, end - at);
    std::size_t letters = 0, capitals = 0;
    for (char c : word) {
      if (std::isalpha(static_cast<unsigned char>(c))) ++letters;
      if (std::isupper(static_cast<unsigned char>(c))) ++capitals;
    }
    const bool spelled = word.starts_with('[') || (letters > 0 && letters <= 4 && capitals == letters);
    for (char c : word) {
      const auto b = static_cast<unsigned char>(c);
      total += std::isdigit(b) ? 4 : (spelled && std::isalpha(b)) ? 3 : 1;
    }
    total += 1;  // the space, or the pause after the last word
    at = end + 1;
  }
  return total;
}

class VoiceOutSpeaks : public AppSession {
 protected:
  VoiceOutSpeaks() { shot_prefix_ = "voice-out-speaks-"; }

  void SetUp() override {
    make_folder("kavrel-voice-out-speaks-");
    ASSERT_FALSE(HasFatalFailure());
    install_road_models(dir() / "data");
    stdfs::create_directories(dir() / "speech");
    auto wav = test::write_speech_wav(kLine, dir() / "speech");
    ASSERT_TRUE(wav) << wav.error();
    line_wav_ = *wav;
    start_sound_server();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(pulse_->load_module("module-null-sink", {"sink_name=micfeed", "sink_properties=device.description=MicFeed"}));
    ASSERT_TRUE(pulse_->load_module("module-remap-source", {"master=micfeed.monitor", "source_name=headset_mic",
                                                            std::string("source_properties=device.description=") + kMicName}));
    host_ = platform::audio::make_pulse_host(pulse_->server());
  }
  void TearDown() override {
    host_.reset();
    AppSession::TearDown();
  }

  // The microphone chosen, the cable installed and chosen as voice out's device in its panel,
  // and voice out switched on with the panel's switch; the set-up's events kept in window.__setup.
  void voice_out_on_the_cable() {
    eval("window.__setup = []; window.__KAVREL_IPC__.listen('voice-out-setup', e => window.__setup.push(e.payload)); "
         "return true");
    click(".nav-item[data-page=settings]");
    click(".kv-nav-item[data-panel=audio]");
    ASSERT_TRUE(until("return !!document.querySelector('#kv-mic-device select, select#kv-mic-device')"));
    const std::string mic_sel = eval("return document.querySelector('select#kv-mic-device') ? 'select#kv-mic-device' : "
                                     "'#kv-mic-device select'");
    ASSERT_TRUE(until("return [...document.querySelector(" + json(mic_sel).dump() + ").options].some(o => o.textContent === " +
                      json(kMicName).dump() + ")"));
    choose(mic_sel, option_labelled(mic_sel, kMicName));
    const json installed = invoke("voice_out_install_driver", json::object());
    ASSERT_TRUE(installed.contains("ok")) << installed.dump();
    click(".kv-nav-item[data-panel=voiceOut]");
    ASSERT_TRUE(until("return !!document.getElementById('kv-vo-device')", 30s)) << eval(kPanelText).dump();
    const std::string cable = option_labelled("#kv-vo-device", "Kavrel Virtual Audio Cable");
    ASSERT_FALSE(cable.empty()) << eval("return document.getElementById('kv-vo-device').outerHTML").dump();
    choose("#kv-vo-device", cable);
    ASSERT_TRUE(until("return (async () => (await window.__KAVREL_IPC__.invoke('voice_out_status', {})).device === " +
                      json(cable).dump() + ")()"));
    click("#kv-vo-enabled");
    ASSERT_TRUE(until("return document.querySelector('[data-voice-out]')?.dataset.voiceOut === 'on'", 30s))
        << eval(kPanelText).dump() << apps_->log_text();
  }

  // The make-run catalogue, with this computer's Piper voice, served by the stand-in in this
  // process (started with `options`); the voice's download is held half-way for a moment, so that
  // its progress is published meanwhile.
  void serve_the_catalogue_with_the_voice_held(devcloud::testing::DevcloudOptions options = {}) {
    const stdfs::path build = dir() / "catalogue-build";
    const std::string make = std::string(KAVREL_SOURCE_DIR) + "/scripts/make-catalogue " + build.string() + " 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    auto catalogue = devcloud::catalogue::load(build / "catalogue");
    ASSERT_TRUE(catalogue) << catalogue.error();
    auto secret = fs::read_file(stdfs::path(KAVREL_BINARY_DIR) / "signing" / "resource-signing.secret", 4096);
    ASSERT_TRUE(secret) << "this build has no signing key pair: " << secret.error().message();
    auto key = devcloud::resources::read_signing_key(*secret);
    ASSERT_TRUE(key) << key.error();
    start_local_cloud(std::move(options));
    ASSERT_FALSE(HasFatalFailure());
    const auto served = devcloud::catalogue::serve(local_cloud_->server(), *catalogue, std::move(*key));
    std::uint64_t voice_size = 0;
    for (const auto& entry : catalogue->entries)
      if (entry.id == "tts/piper-en-us-ljspeech") voice_size = entry.size_bytes;
    ASSERT_GT(voice_size, 1'000'000U) << "the catalogue serves no Piper voice";
    devcloud::downloads::Step held;
    held.stall_after = voice_size / 2;
    held.stall_for = 3s;
    served.files->push("piper-en-us-ljspeech.zip", held);
  }

  // The catalogue with the Piper voice served, the application started past its onboarding in
  // `app`, voice out on the cable, and its set-up waited for: it must end ready.
  void set_up_the_piper_voice(const std::string& name, pid_t& app) {
    serve_the_catalogue_with_the_voice_held();
    ASSERT_FALSE(HasFatalFailure());
    app = start_past_onboarding(name, /*signed_in=*/true);
    ASSERT_FALSE(HasFatalFailure());
    voice_out_on_the_cable();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(until("return window.__setup.some(s => s.phase === 'ready' || s.phase === 'failed')", 240s))
        << eval("return window.__setup").dump() << apps_->log_text();
    const json last = eval("return window.__setup").back();
    ASSERT_EQ(last.value("phase", ""), "ready") << last.dump() << apps_->log_text();
  }

  // The stand-in's cloud voice cut off: its address refuses every connection.
  void cut_off_the_cloud_voice() {
    devcloud::WsHandler refused;
    refused.admit = [](const devcloud::Request&) -> std::optional<devcloud::Response> {
      devcloud::Response no;
      no.status = 503;
      return no;
    };
    local_cloud_->server().websocket(devcloud::voice_gateway::kPath, refused);
  }

  // The set-up's last published state.
  json setup_status() { return invoke("voice_out_setup_status", json::object())["ok"]; }

  // Translation from `own` to `partner` started on the main page, and the voice-out panel open
  // again while it runs.
  void translate(const std::string& own, const std::string& partner) {
    choose_language_spoken(own);
    ASSERT_FALSE(HasFatalFailure());
    choose("#own-language", own);
    choose("#partner-language", partner);
    start_translation({"translation-result", "voice-out-speaking", "voice-out-stopped"});
    ASSERT_FALSE(HasFatalFailure());
    click(".nav-item[data-page=settings]");
    click(".kv-nav-item[data-panel=audio]");
    click(".kv-nav-item[data-panel=voiceOut]");
    ASSERT_TRUE(until("return document.querySelector('[data-voice-out]')?.dataset.voiceOut === 'on'", 30s));
  }

  // The player says the line; once voice out speaks it, the panel's picture is taken. The final
  // translation that was spoken, and when the page had it (ms, page clock).
  json say_the_line_and_watch(const std::string& shot_name) {
    EXPECT_TRUE(pulse_->play(kMicFeedSink, line_wav_));
    EXPECT_TRUE(until("return window.__events.some(e => e.name === 'voice-out-speaking')", 90s))
        << eval("return window.__events").dump() << apps_->log_text();
    shot(shot_name);
    EXPECT_TRUE(until("return window.__events.some(e => e.name === 'voice-out-stopped')", 60s))
        << eval("return window.__events").dump();
    const json events = eval("return window.__events");
    for (const auto& e : events)
      if (e["name"] == "translation-result" && e["payload"]["message"].value("isFinal", false)) return e;
    ADD_FAILURE() << "no final translation: " << events.dump();
    return json::object();
  }

  // The 10 ms window of `tape` the page received `event` at (its `at`, the page's clock): the
  // tape's length now less the time since, by the page's clock now.
  double tape_window_at(const json& event, const Tape& tape) {
    const double page_now = eval_as<double>("return Date.now()");
    const double tape_now = static_cast<double>(tape.size() / kWindow);
    return tape_now - (page_now - event.value("at", page_now)) / 10.0;
  }

  stdfs::path line_wav_;
  std::shared_ptr<platform::audio::Host> host_;
};

TEST_F(VoiceOutSpeaks, TheCloudVoiceSpeaksATranslationWhenNoLocalVoiceCanBeInstalled) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  spawn_cloud();
  ASSERT_FALSE(HasFatalFailure());
  const pid_t app = start_past_onboarding("cloud", /*signed_in=*/true);
  ASSERT_FALSE(HasFatalFailure());
  voice_out_on_the_cable();
  ASSERT_FALSE(HasFatalFailure());

  // The stand-in offers no voice to download: the set-up asks only for this computer's voice, not
  // for a graphics runtime, and its failure is said in words on the panel, beside what speaks.
  ASSERT_TRUE(until("return !!document.querySelector('[data-setup-failed]')", 60s))
      << eval(kPanelText).dump() << setup_status().dump();
  // The notice of the failure says the same in words and where to try again, with no resource id.
  // (Waited for until its entrance has played, so that its picture shows it.)
  ASSERT_TRUE(until("return [...document.querySelectorAll('.toast')].some(t => t.textContent.includes('could not be set up') && "
                    "t.getAnimations().every(a => a.playState === 'finished'))",
                    30s))
      << eval("return document.body.innerText").dump();
  EXPECT_THAT(eval_as<std::string>("return [...document.querySelectorAll('.toast')].map(t => t.textContent).join('|')"),
              ::testing::AllOf(::testing::HasSubstr("Voice out could not be set up: this computer's voice could not be downloaded"),
                               ::testing::HasSubstr("Try again in Settings"), ::testing::Not(::testing::HasSubstr("manifest")),
                               ::testing::Not(::testing::HasSubstr("tts/"))));
  shot("0-setup-failed-notice");
  const json setup = setup_status();
  EXPECT_EQ(setup.value("phase", ""), "failed") << setup.dump();
  for (const auto& step : setup["steps"]) {
    if (step["id"] == "runtime") {
      EXPECT_EQ(step["state"], "skipped") << setup.dump();
    }
    if (step["id"] == "models") {
      EXPECT_EQ(step["state"], "failed") << setup.dump();
    }
  }
  EXPECT_THAT(eval_as<std::string>(kPanelText),
              ::testing::AllOf(::testing::HasSubstr("Voice out could not be set up: this computer's voice could not be downloaded"),
                               ::testing::HasSubstr("Speaking through the cloud voice: German"),
                               ::testing::Not(::testing::HasSubstr("runtime/")),
                               ::testing::Not(::testing::HasSubstr("llama"))));
  shot("1-cloud-panel");

  auto tape = Tape::record(*host_, kCableMonitor);
  ASSERT_TRUE(tape) << tape.error();
  translate("en", "de");
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t from = tape.value()->size() / kWindow;
  const json final_result = say_the_line_and_watch("2-cloud-speaking");
  ASSERT_FALSE(HasFatalFailure());
  // Where the tape was when the page had the translation: the voice's delay is printed from it.
  const double shown_at = tape_window_at(final_result, **tape);
  const std::string translated = final_result["payload"]["message"].value("translatedText", "");
  ASSERT_FALSE(translated.empty()) << final_result.dump();

  // The cloud voice's tone for that translation is on the cable, for as long as the sentence.
  const double hz = devcloud::voice_gateway::tone_hz(translated);
  const auto on_cable_of = [&](const std::vector<float>& recording) {
    const auto marks = heard(recording, hz);
    return static_cast<std::size_t>(std::count(marks.begin() + static_cast<std::ptrdiff_t>(std::min(marks.size(), from)),
                                               marks.end(), true));
  };
  // The stand-in speaks 10 ms per character; voice out speaks at 1.3 times the pace.
  std::size_t points = 0;
  for (unsigned char c : translated) points += (c & 0xC0) != 0x80;
  const double expected = static_cast<double>(points) / 1.3;
  const auto on_cable = [&] { return on_cable_of(tape.value()->copy()); };
  ASSERT_TRUE(wait_until([&] { return static_cast<double>(on_cable()) >= 0.6 * expected; }, 30s))
      << "the translation's voice on the cable for " << on_cable() << " windows of 10 ms, expected about "
      << expected << ": \"" << translated << "\"";
  // What follows the voice's end is recorded too, so that a voice longer than the sentence shows.
  const std::size_t settled = tape.value()->size() + Tape::kRate;
  wait_until([&] { return tape.value()->size() >= settled; }, 30s);
  const std::vector<float> recorded = tape.value()->copy();
  tape->reset();
  const Speech speech = speech_after(recorded, from);
  ASSERT_TRUE(speech.starts);
  EXPECT_GT(speech.rms, 0.05) << "speech level on the cable";
  const std::size_t voiced = on_cable_of(recorded);
  EXPECT_LT(static_cast<double>(voiced), 1.6 * expected);
  std::printf("cloud voice: \"%s\" on the cable from %.2f s (%.2f s after the page had it), %zu windows "
              "(expected %.0f), RMS %.3f\n",
              translated.c_str(), static_cast<double>(*speech.starts) / 100.0,
              (static_cast<double>(*speech.starts) - shown_at) / 100.0, voiced, expected, speech.rms);
  quit(app);
}

TEST_F(VoiceOutSpeaks, ACloudPresetChosenWithoutItsRecordingHereSpeaksATranslation) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  start_local_cloud();
  ASSERT_FALSE(HasFatalFailure());
  const auto voice = devcloud::voice_gateway::install(local_cloud_->server());
  const std::string tenor = devcloud::voice_gateway::voices().back();
  ASSERT_EQ(tenor, "devcloud-tenor") << "a preset other than the node's first, which the default speaks with";
  const pid_t app = start_past_onboarding("cloud-preset", /*signed_in=*/true);
  ASSERT_FALSE(HasFatalFailure());
  voice_out_on_the_cable();
  ASSERT_FALSE(HasFatalFailure());
  const json chosen = invoke("voice_out_set_voice", {{"voice", tenor}});
  ASSERT_TRUE(chosen.contains("ok")) << chosen.dump();
  const json status = invoke_ok("voice_out_status", json::object());
  ASSERT_TRUE(status.is_object()) << "voice_out_status: " << status.dump();
  EXPECT_EQ(status.value("voice", ""), tenor);

  auto tape = Tape::record(*host_, kCableMonitor);
  ASSERT_TRUE(tape) << tape.error();
  translate("en", "de");
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t from = tape.value()->size() / kWindow;
  const json final_result = say_the_line_and_watch("5-cloud-preset-speaking");
  ASSERT_FALSE(HasFatalFailure());
  const std::string translated = final_result["payload"]["message"].value("translatedText", "");
  ASSERT_FALSE(translated.empty()) << final_result.dump();

  // The cloud voice was asked to say the translation in the chosen preset, and its tone is on the cable.
  std::vector<std::string> presets;
  for (const auto& r : voice->received()) {
    const json message = json::parse(r.text, nullptr, false);
    if (message.value("t", "") == "say" && message.value("text", "") == translated)
      presets.push_back(message.value("voice", ""));
  }
  EXPECT_EQ(presets, std::vector<std::string>{tenor});
  const double hz = devcloud::voice_gateway::tone_hz(translated);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto marks = heard(tape.value()->copy(), hz);
        return std::count(marks.begin() + static_cast<std::ptrdiff_t>(std::min(marks.size(), from)), marks.end(), true) >
               10;
      },
      30s))
      << "the translation's voice never reached the cable: \"" << translated << "\"";
  tape->reset();
  quit(app);
}

TEST_F(VoiceOutSpeaks, ThisComputersPiperVoiceIsDownloadedAndSpeaksEnglishWithTheCloudVoiceCutOff) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  pid_t app = 0;
  set_up_the_piper_voice("piper", app);
  ASSERT_FALSE(HasFatalFailure());

  // The set-up downloaded the voice (about 64 MB) with its progress and asked for no graphics runtime.
  const json events = eval("return window.__setup");
  bool progress = false;
  for (const auto& e : events) {
    for (const auto& step : e["steps"]) {
      if (step["id"] == "runtime") {
        EXPECT_EQ(step["state"], "skipped") << e.dump();
      }
      if (step["id"] == "models" && step["state"] == "active" && step.value("done_bytes", 0) > 0 &&
          step.value("done_bytes", 0) < step.value("total_bytes", 0))
        progress = true;
    }
  }
  EXPECT_TRUE(progress) << "no progress of the download was published: " << events.dump();
  ASSERT_TRUE(until("return /Speaks English on this computer/.test(" + std::string(kPanelText).substr(7) + ")", 30s))
      << eval(kPanelText).dump();
  EXPECT_THAT(eval_as<std::string>(kPanelText), ::testing::HasSubstr("Speaking English with this computer's voice"));
  shot("3-piper-panel");

  // The stand-in's cloud voice is cut off (its address refuses every connection); the player's
  // German line, translated into English for the others, is spoken on this computer. (An English
  // line to English players is no translation: voice out leaves it to the player's own voice.)
  stdfs::create_directories(dir() / "speech-de");
  auto german = test::write_speech_wav(kGermanLine, dir() / "speech-de", "de");
  ASSERT_TRUE(german) << german.error();
  line_wav_ = *german;
  cut_off_the_cloud_voice();
  local_cloud_->server().clear_requests();
  auto tape = Tape::record(*host_, kCableMonitor);
  ASSERT_TRUE(tape) << tape.error();
  translate("de", "en");
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t from = tape.value()->size() / kWindow;
  const json final_result = say_the_line_and_watch("4-piper-speaking");
  ASSERT_FALSE(HasFatalFailure());
  // Where the tape was when the page had the translation: the voice's delay is printed from it.
  const double shown_at = tape_window_at(final_result, **tape);
  const std::string text = final_result["payload"]["message"].value("translatedText", "");
  ASSERT_FALSE(text.empty()) << final_result.dump();
  // Natural speech runs at 40 to 120 ms a character, its pauses between words included; voice
  // out speaks at 1.3 times the pace. The loud windows alone leave those pauses out.
  const double shortest = 4.0 * static_cast<double>(kavrel::text::scalar_count(text)) / 1.3;
  const bool whole = wait_until(
      [&] { return static_cast<double>(speech_after(tape.value()->copy(), from).span) >= shortest; }, 30s);
  const std::vector<float> recorded = tape.value()->copy();
  tape->reset();
  const Speech speech = speech_after(recorded, from);
  ASSERT_TRUE(whole) << "speech on the cable for " << speech.span << " windows of 10 ms (" << speech.windows
                     << " loud): \"" << text << "\"\nloud and quiet windows from the line on: "
                     << runs_after(recorded, from);
  EXPECT_GT(speech.rms, 0.02) << "speech level on the cable";
  EXPECT_LT(static_cast<double>(speech.windows), 12.0 * read_aloud_length(text) / 1.3 + 100) << text;
  for (const auto& r : local_cloud_->server().requests())
    EXPECT_NE(r.path, devcloud::voice_gateway::kPath) << "the cloud voice was asked";
  // Models and storage lists the voice with its size.
  click(".kv-nav-item[data-panel=models]");
  const std::string voice_row = json("[data-resource=\"tts/piper-en-us-ljspeech\"]").dump();
  EXPECT_TRUE(until("const r = document.querySelector(" + voice_row + "); return !!r && /MB/.test(r.innerText)", 30s))
      << eval(kPanelText).dump();
  eval("document.querySelector(" + voice_row + ").scrollIntoView({block: 'center'}); return true");
  std::printf("models and storage: %s\n", eval("return document.querySelector(" + voice_row + ").innerText").dump().c_str());
  shot("5-models-and-storage");
  std::printf("Piper voice: \"%s\" on the cable from %.2f s (%.2f s after the page had it) for %.2f s, %zu loud "
              "windows of 10 ms, RMS %.3f\n",
              text.c_str(), static_cast<double>(*speech.starts) / 100.0,
              (static_cast<double>(*speech.starts) - shown_at) / 100.0,
              static_cast<double>(speech.span) / 100.0, speech.windows, speech.rms);
  quit(app);
}

// This computer's Piper voice installed from Models and storage while the voice-out panel stands
// open (voice out off, so no set-up fetches it): the panel says it is installed by itself, without
// being opened again.
TEST_F(VoiceOutSpeaks, TheVoiceOutPanelFollowsAVoiceInstalledElsewhere) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  serve_the_catalogue_with_the_voice_held();
  ASSERT_FALSE(HasFatalFailure());
  const pid_t app = start_past_onboarding("voice-elsewhere", /*signed_in=*/true);
  ASSERT_FALSE(HasFatalFailure());
  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=voiceOut]");
  const std::string local_voice = "return (document.querySelector('[data-local-voice]')?.dataset.localVoice ?? '')";
  ASSERT_TRUE(until(local_voice + " === 'not_installed'", 60s)) << eval(kPanelText).dump() << apps_->log_text();
  const json queued = invoke("rm_queue_download", json{{"resourceId", "tts/piper-en-us-ljspeech"}});
  ASSERT_TRUE(queued.contains("ok")) << queued.dump();
  EXPECT_TRUE(until(local_voice + " === 'ready'", 60s)) << eval(kPanelText).dump() << apps_->log_text();
  EXPECT_THAT(eval_as<std::string>(kPanelText), ::testing::HasSubstr("Speaks English on this computer"));
  shot("voice-installed-elsewhere");
  quit(app);
}

// Kavrel's data folder deleted after this computer's voice was set up: voice out, still on, sets its
// voice up again by itself as the player opens its panel (no switching off and on, no retry): the
// set-up downloads the voice again and ends ready, or, when something does fail, says what failed,
// never a download that stalled when the download has landed.
TEST_F(VoiceOutSpeaks, TheSetUpAfterTheDataFolderCameBackRunsByItselfAndSaysNoFalseReason) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  pid_t app = 0;
  set_up_the_piper_voice("piper-again", app);
  ASSERT_FALSE(HasFatalFailure());

  // The data folder goes; the set-up runs again, asked for by the panel as the player opens it.
  const stdfs::path data = dir() / "data" / "kavrel";
  ASSERT_TRUE(stdfs::is_directory(data));
  ASSERT_EQ(delete_while_written_into(data), "");
  eval("window.__setup = []; return true");
  click(".kv-nav-item[data-panel=audio]");
  click(".kv-nav-item[data-panel=voiceOut]");
  ASSERT_TRUE(until("return window.__setup.some(s => s.phase === 'ready' || s.phase === 'failed')", 240s))
      << eval("return window.__setup").dump() << apps_->log_text();
  const json last = eval("return window.__setup").back();
  EXPECT_THAT(apps_->log_text(), ::testing::HasSubstr("voice output is on but its files are missing; starting the setup"));
  click(".kv-nav-item[data-panel=audio]");
  click(".kv-nav-item[data-panel=voiceOut]");
  shot("6-set-up-again");
  EXPECT_TRUE(until("return !/not installed yet/.test(document.querySelector('.kv-settings-content')?.innerText ?? '')", 30s))
      << eval(kPanelText).dump();
  const std::string panel = eval_as<std::string>(kPanelText);
  EXPECT_THAT(panel, ::testing::Not(::testing::HasSubstr("the download stalled"))) << last.dump();
  EXPECT_EQ(last.value("phase", ""), "ready") << last.dump() << "\n" << panel << "\n" << apps_->log_text();
  quit(app);
}

// The player's German, translated into English by the stand-in's real translators (T5 small out
// of English, FLAN-T5 small into it), is spoken by this computer's Piper voice on the cable with
// the cloud voice cut off. The delay from the page having the translation to the voice on the
// cable is printed; the voice must start while the line is new (a bound against a voice that waits
// for something else, not a speed goal).
TEST_F(VoiceOutSpeaks, ThePlayersGermanIsSpokenInEnglishFromTheRealTranslatorsByThePiperVoice) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const stdfs::path models = stdfs::path(KAVREL_DEPS_DIR) / "real-models";
  devcloud::testing::DevcloudOptions options;
  options.server.translator_dirs = {models / "t5-small", models / "flan-t5-small-en"};
  // As `make run` starts it: a pair its translators do not take is refused, not echoed.
  options.server.echo_untranslated = false;
  for (const auto& folder : options.server.translator_dirs)
    ASSERT_TRUE(stdfs::is_regular_file(folder / "config.json")) << folder << " is missing: run scripts/bootstrap";
  serve_the_catalogue_with_the_voice_held(std::move(options));
  ASSERT_FALSE(HasFatalFailure());
  const pid_t app = start_past_onboarding("piper-real-translation", /*signed_in=*/true);
  ASSERT_FALSE(HasFatalFailure());
  voice_out_on_the_cable();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(until("return window.__setup.some(s => s.phase === 'ready' || s.phase === 'failed')", 240s))
      << eval("return window.__setup").dump() << apps_->log_text();
  ASSERT_EQ(eval("return window.__setup").back().value("phase", ""), "ready") << eval("return window.__setup").dump();

  // German that Whisper tiny hears well from espeak-ng (its first word, often misheard, to spare).
  stdfs::create_directories(dir() / "speech-de");
  auto german = test::write_speech_wav("Achtung, das Spiel beginnt in zwei Minuten.", dir() / "speech-de", "de");
  ASSERT_TRUE(german) << german.error();
  line_wav_ = *german;
  // Before a start, the pickers' note tells what the service's catalogue says: Spanish into
  // Japanese, which its translators do not offer, stays untranslated (no model here takes it);
  // German into English is the service's to translate.
  click(".nav-item[data-page=translate]");
  choose("#own-language", "ja");
  choose("#partner-language", "es");
  const std::string refused_line = "return [...document.querySelectorAll('.pairs-note-line')].find(l => "
                                   "l.textContent.startsWith('Spanish → Japanese'))?.textContent ?? ''";
  EXPECT_TRUE(until("const l = (() => { " + refused_line + " })(); "
                    "return l === 'Spanish → Japanese: not translated (the Kavrel cloud service does not offer this pair)'"))
      << eval(refused_line).dump() << "\n" << eval("return document.querySelector('.pairs-note')?.innerText ?? null").dump();
  shot("6-pairs-note-not-offered");
  choose("#own-language", "en");
  choose("#partner-language", "de");
  EXPECT_TRUE(until("return [...document.querySelectorAll('.pairs-note-line')].some(l => l.textContent === "
                    "'German → English: sent to the Kavrel cloud service to translate')"))
      << eval("return document.querySelector('.pairs-note')?.innerText ?? null").dump();
  cut_off_the_cloud_voice();
  local_cloud_->server().clear_requests();
  auto tape = Tape::record(*host_, kCableMonitor);
  ASSERT_TRUE(tape) << tape.error();
  translate("de", "en");
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t from = tape.value()->size() / kWindow;
  const json final_result = say_the_line_and_watch("6-real-translation-speaking");
  ASSERT_FALSE(HasFatalFailure());
  // Where the tape was when the page had the translation.
  const double shown_at = tape_window_at(final_result, **tape);
  const json message = final_result["payload"]["message"];
  const std::string text = message.value("translatedText", "");
  const std::string heard = message.value("originalText", "");
  ASSERT_FALSE(text.empty()) << final_result.dump();
  std::printf("real translators: \"%s\" heard, \"%s\" translated (%s)\n", heard.c_str(), text.c_str(),
              message.value("processingMode", "").c_str());
  // The models' English, not the German heard nor the stand-in's echo.
  EXPECT_NE(text, heard);
  EXPECT_EQ(text.find("[en]"), std::string::npos) << text;
  EXPECT_TRUE(std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) << text;

  // The whole sentence at a natural pace, as loud as speech, from the line on.
  const double shortest = 4.0 * static_cast<double>(kavrel::text::scalar_count(text)) / 1.3;
  const bool whole = wait_until(
      [&] { return static_cast<double>(speech_after(tape.value()->copy(), from).span) >= shortest; }, 30s);
  const std::vector<float> recorded = tape.value()->copy();
  tape->reset();
  const Speech speech = speech_after(recorded, from);
  ASSERT_TRUE(whole) << "speech on the cable for " << speech.span << " windows of 10 ms (" << speech.windows
                     << " loud): \"" << text << "\"\nloud and quiet windows from the line on: "
                     << runs_after(recorded, from);
  EXPECT_GT(speech.rms, 0.02) << "speech level on the cable";
  EXPECT_LT(static_cast<double>(speech.windows), 12.0 * read_aloud_length(text) / 1.3 + 100) << text;
  for (const auto& r : local_cloud_->server().requests())
    EXPECT_NE(r.path, devcloud::voice_gateway::kPath) << "the cloud voice was asked";
  const double delay = (static_cast<double>(*speech.starts) - shown_at) / 100.0;
  std::printf("Piper voice: \"%s\" on the cable %.2f s after the page had it, for %.2f s, %zu loud windows of 10 ms, "
              "RMS %.3f\n",
              text.c_str(), delay, static_cast<double>(speech.span) / 100.0, speech.windows, speech.rms);
  EXPECT_LT(delay, 30.0) << "the voice started long after the translation was shown";
  quit(app);
}

// The stand-in's cloud voice hung from the start: it takes each connection and never answers its
// upgrade (until the test ends), so every opening of it ahead waits. This computer's Piper voice
// is set up and speaks the player's German line, translated into English, on the cable all the
// same; the delay from the page having the translation to the voice is printed.
class TrueRoad : public VoiceOutSpeaks {
 protected:
  void TearDown() override {
    held_.release();
    VoiceOutSpeaks::TearDown();
  }
  devcloud::testing::HeldUpgrades held_;
};

TEST_F(TrueRoad, ThisComputersVoiceSpeaksALineWhileTheCloudVoiceHangs) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  serve_the_catalogue_with_the_voice_held();
  ASSERT_FALSE(HasFatalFailure());
  held_.install(local_cloud_->server(), devcloud::voice_gateway::kPath);
  const pid_t app = start_past_onboarding("piper-hung-cloud", /*signed_in=*/true);
  ASSERT_FALSE(HasFatalFailure());
  voice_out_on_the_cable();
  ASSERT_FALSE(HasFatalFailure());
  // Voice out's start opened the cloud voice ahead: the stand-in holds that connection.
  ASSERT_TRUE(wait_until([&] { return held_.asked() > 0; }, 60s)) << apps_->log_text();
  ASSERT_TRUE(until("return window.__setup.some(s => s.phase === 'ready' || s.phase === 'failed')", 240s))
      << eval("return window.__setup").dump() << apps_->log_text();
  ASSERT_EQ(eval("return window.__setup").back().value("phase", ""), "ready") << eval("return window.__setup").dump();
  stdfs::create_directories(dir() / "speech-de");
  auto german = test::write_speech_wav(kGermanLine, dir() / "speech-de", "de");
  ASSERT_TRUE(german) << german.error();
  line_wav_ = *german;
  auto tape = Tape::record(*host_, kCableMonitor);
  ASSERT_TRUE(tape) << tape.error();
  translate("de", "en");
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t from = tape.value()->size() / kWindow;
  const json final_result = say_the_line_and_watch("true-road-hung-cloud-speaking");
  ASSERT_FALSE(HasFatalFailure());
  const double shown_at = tape_window_at(final_result, **tape);
  const std::string text = final_result["payload"]["message"].value("translatedText", "");
  ASSERT_FALSE(text.empty()) << final_result.dump();
  const std::vector<float> recorded = tape.value()->copy();
  const Speech speech = speech_after(recorded, from);
  ASSERT_TRUE(speech.starts.has_value()) << runs_after(recorded, from);
  EXPECT_GT(speech.rms, 0.02) << "speech level on the cable";
  std::printf("Piper voice with the cloud voice hung: \"%s\" on the cable %.2f s after the page had it, %zu loud "
              "windows of 10 ms, %d connections held\n",
              text.c_str(), (static_cast<double>(*speech.starts) - shown_at) / 100.0, speech.windows,
              held_.asked());
  tape->reset();
  quit(app);
}

}  // namespace
}  // namespace kavrel::testing
