// Voice out in the real application, on its own virtual display, against the
// cloud stand-in process and a private PulseAudio daemon: the player turns
// voice out, the sidetone and the microphone pass-through on in the settings
// page's voice-out panel, starts translation and speaks; the translation is
// spoken by the stand-in's cloud voice into the virtual cable (its monitor is
// what other players hear) and into the player's headset, and the player's own
// microphone reaches the cable between translations and not while one plays.
//
// The cloud voice speaks a sine tone whose pitch tells the sentence
// (devcloud voice_gateway::tone_hz); the microphone's own test tone has
// another pitch, so the cable's recording shows which of the two was heard
// when. Screenshots "voice-out-app-<step>.png" are left in the build tree.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/voice_gateway.h"
#include "platform/audio/pulse_host.h"
#include "tests/client/app/app_session.h"
#include "tests/client/app/tone.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/support/pulse/tape.h"
#include "tests/support/road/road_support.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::testing {
namespace {

constexpr const char* kMicLine = "I will defend the base until you come back.";
constexpr const char* kVoice = "devcloud-alto";
// The sink behind the player's microphone. The player hears the game's output (the daemon's
// default output, "game"): the sidetone goes there.
constexpr const char* kMicFeedSink = "micfeed";
constexpr const char* kMicName = "Headset-Microphone";
constexpr const char* kCableMonitor = "kavrel_cable.monitor";
// The microphone's tone while translated speech plays, well away from every cloud-voice pitch
// (200 Hz + 25 Hz steps up to 1775 Hz).
constexpr double kMicToneHz = 2650.0;

class VoiceOutApp : public AppSession {
 protected:
  VoiceOutApp() { shot_prefix_ = "voice-out-app-"; }

  void SetUp() override {
    make_folder("kavrel-voice-out-app-");
    ASSERT_FALSE(HasFatalFailure());
    const stdfs::path kavrel_data = install_road_models(dir() / "data");
    // The cloud voice's preset, in the application's voice folder, and the synthesis payloads
    // an installation leaves (placeholders: the cloud voice speaks every sentence here).
    stdfs::create_directories(kavrel_data / "voice" / "presets");
    std::ofstream(kavrel_data / "voice" / "presets" / (std::string(kVoice) + ".wav")) << "RIFF";
    install_synthesis_placeholders(kavrel_data);

    stdfs::create_directories(dir() / "speech");
    auto wav = test::write_speech_wav(kMicLine, dir() / "speech");
    ASSERT_TRUE(wav) << wav.error();
    mic_wav_ = *wav;
    tone_wav_ = write_tone_wav(dir() / "speech" / "mic-tone.wav", kMicToneHz, kMicToneSeconds, 0.3);
    short_tone_wav_ = write_tone_wav(dir() / "speech" / "mic-short-tone.wav", kMicToneHz, 1.0, 0.3);

    start_sound_server();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(pulse_->load_module("module-null-sink", {"sink_name=micfeed", "sink_properties=device.description=MicFeed"}));
    ASSERT_TRUE(pulse_->load_module("module-remap-source", {"master=micfeed.monitor", "source_name=headset_mic",
                                                            std::string("source_properties=device.description=") + kMicName}));
    host_ = platform::audio::make_pulse_host(pulse_->server());
    // The cloud voice at a slower pace, so that the tone played while it speaks starts before it ends.
    devcloud::testing::DevcloudProcessOptions cloud;
    cloud.extra_args = {"--voice-pace", std::to_string(kSlowVoiceMsPerPoint)};
    spawn_cloud(cloud);
  }
  void TearDown() override {
    host_.reset();
    AppSession::TearDown();
  }

  // Starts the application against the stand-in, past onboarding, and signs the test account in.
  pid_t start_signed_in(const std::string& name) { return start_past_onboarding(name, /*signed_in=*/true); }
  json status() { return invoke("voice_out_status", json::object())["ok"]; }

  stdfs::path mic_wav_;
  stdfs::path tone_wav_;
  stdfs::path short_tone_wav_;
  std::shared_ptr<platform::audio::Host> host_;
};

TEST_F(VoiceOutApp, ASpokenTranslationReachesTheCableAndTheHeadsetAndTheMicrophoneIsForwardedAroundIt) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_signed_in("app");
  ASSERT_FALSE(HasFatalFailure());

  // The player's microphone and languages: English spoken, translated into German for the others (a language the cloud voice speaks).
  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=audio]");
  ASSERT_TRUE(until("return !!document.querySelector('#kv-mic-device select, select#kv-mic-device')"));
  const std::string mic_sel = eval("return document.querySelector('select#kv-mic-device') ? 'select#kv-mic-device' : "
                                   "'#kv-mic-device select'");
  ASSERT_TRUE(until("return [...document.querySelector(" + json(mic_sel).dump() + ").options].some(o => o.textContent === " +
                    json(kMicName).dump() + ")"));
  choose(mic_sel, option_labelled(mic_sel, kMicName));

  // The cable through the driver command, then the voice-out panel.
  const json installed = invoke("voice_out_install_driver", json::object());
  ASSERT_TRUE(installed.contains("ok")) << installed.dump();
  const json driver = invoke("voice_out_driver_status", json::object());
  ASSERT_TRUE(driver.contains("ok")) << driver.dump();
  EXPECT_EQ(driver["ok"].value("installed", false), true) << driver.dump();
  const json voice = invoke("voice_out_set_voice", json{{"voice", kVoice}});
  ASSERT_TRUE(voice.contains("ok")) << voice.dump();

  click(".kv-nav-item[data-panel=voiceOut]");
  ASSERT_TRUE(until("return !!document.getElementById('kv-vo-device')", 30s))
      << eval("return document.querySelector('.kv-settings-content')?.innerText").dump() << apps_->log_text();
  shot("1-panel");
  // This machine has no graphics processor for synthesis on the machine: the panel says this
  // computer's voice cannot run here, why and what else it lacks, and that the cloud voice speaks
  // German and five other languages, so voice out's switch works all the same.
  ASSERT_TRUE(until("return document.querySelector('[data-local-voice]')?.dataset.localVoice === 'unsupported'", 60s))
      << eval("return document.querySelector('.kv-settings-content')?.innerText").dump()
      << invoke("voice_out_readiness", json::object()).dump();
  const std::string panel_text = "return document.querySelector('.kv-settings-content').innerText";
  EXPECT_EQ(eval("return document.querySelector('[data-voice-out]').dataset.voiceOut"), "off");
  EXPECT_THAT(eval_as<std::string>(panel_text),
              ::testing::AllOf(::testing::HasSubstr("Not on this computer"), ::testing::HasSubstr("no graphics processor"),
                               ::testing::HasSubstr("German, Spanish, French, Italian, Portuguese and Russian through the cloud voice"),
                               ::testing::HasSubstr("Switch voice out on to hear the test phrase"),
                               ::testing::Not(::testing::HasSubstr("once this computer's voice is ready"))));
  EXPECT_EQ(eval("return document.getElementById('kv-vo-enabled')?.disabled"), false);
  const std::string cable = option_labelled("#kv-vo-device", "Kavrel Virtual Audio Cable");
  ASSERT_FALSE(cable.empty()) << eval("return document.getElementById('kv-vo-device').outerHTML").dump();
  // Nothing chosen yet, voice out speaks into the cable: the panel shows it as the output device.
  EXPECT_EQ(status()["device"], nullptr) << status().dump();
  EXPECT_EQ(eval("const s = document.getElementById('kv-vo-device'); return s.options[s.selectedIndex]?.textContent"),
            "Kavrel Virtual Audio Cable")
      << eval("return document.getElementById('kv-vo-device').outerHTML").dump();
  choose("#kv-vo-device", cable);
  click("#kv-vo-monitor");
  click("#kv-vo-passthrough");
  ASSERT_TRUE(until("return (async () => { const s = await window.__KAVREL_IPC__.invoke('voice_out_status', {}); "
                    "return s.device === " + json(cable).dump() + " && s.monitor_enabled && s.passthrough; })()"))
      << status().dump() << apps_->log_text();
  // Switched on with the panel's switch: the panel shows it on, says the cloud voice speaks, and
  // lets the player switch it off.
  click("#kv-vo-enabled");
  ASSERT_TRUE(until("return document.querySelector('[data-voice-out]')?.dataset.voiceOut === 'on'", 30s))
      << eval(panel_text).dump() << status().dump() << apps_->log_text();
  ASSERT_TRUE(until("const e = document.getElementById('kv-vo-enabled'); return !!e && e.checked && !e.disabled && "
                    "document.getElementById('kv-vo-monitor')?.checked && document.getElementById('kv-vo-passthrough')?.checked"))
      << eval("return document.querySelector('.kv-settings-content')?.innerHTML").dump();
  EXPECT_EQ(status().value("enabled", false), true) << status().dump();
  EXPECT_THAT(eval_as<std::string>(panel_text),
              ::testing::AllOf(::testing::HasSubstr("Speaking through the cloud voice"), ::testing::HasSubstr("Not on this computer"),
                               ::testing::Not(::testing::HasSubstr("once this computer's voice is ready")),
                               ::testing::Not(::testing::HasSubstr("unsupported"))));
  shot("2-panel-on");

  auto cable_tape = Tape::record(*host_, kCableMonitor);
  ASSERT_TRUE(cable_tape) << cable_tape.error();
  auto headset_tape = Tape::record(*host_, std::string(kGameSink) + ".monitor");
  ASSERT_TRUE(headset_tape) << headset_tape.error();
  auto mic_tape = Tape::record(*host_, "micfeed.monitor");
  ASSERT_TRUE(mic_tape) << mic_tape.error();

  // Between utterances the microphone reaches the cable: a short tone, heard there (played again
  // until the forwarder, which opens the microphone in its own passes, carries it).
  const auto forwarded = [&] {
    const auto marks = heard(cable_tape.value()->copy(), kMicToneHz);
    return std::count(marks.begin(), marks.end(), true) >= 50;
  };
  for (int attempt = 0; attempt < 15 && !forwarded(); ++attempt) {
    ASSERT_TRUE(pulse_->play(kMicFeedSink, short_tone_wav_));
    wait_until(forwarded, 2s);
  }
  ASSERT_TRUE(forwarded()) << "the microphone was not forwarded to the cable while it was idle";

  // Translation: the player speaks English, the others hear German.
  choose_language_spoken("en");
  ASSERT_FALSE(HasFatalFailure());
  choose("#own-language", "en");
  choose("#partner-language", "de");
  start_translation({"translation-result", "voice-out-speaking", "voice-out-stopped", "voice-out-no-cable"});
  ASSERT_FALSE(HasFatalFailure());

  // The player speaks; once the translation is being spoken, the microphone carries a tone
  // (which the recogniser takes for more speech, spoken later: only the first translation counts).
  const std::size_t voice_from = cable_tape.value()->size() / (Tape::kRate / 100);
  ASSERT_TRUE(pulse_->play(kMicFeedSink, mic_wav_));
  ASSERT_TRUE(until("return window.__events.some(e => e.name === 'voice-out-speaking')", 60s))
      << eval("return window.__events").dump() << apps_->log_text();
  const std::size_t tone_from = cable_tape.value()->size() / (Tape::kRate / 100);
  ASSERT_TRUE(pulse_->play(kMicFeedSink, tone_wav_));
  ASSERT_TRUE(until("return window.__events.some(e => e.name === 'voice-out-stopped')", 30s))
      << eval("return window.__events").dump();
  // The rest of the tone, after the echo guard's tail.
  wait_until([&] {
    const auto marks = heard(cable_tape.value()->copy(), kMicToneHz);
    return std::count(marks.begin() + std::min(marks.size(), voice_from), marks.end(), true) >= 50;
  }, 30s);
  const json events = eval("return window.__events");
  const std::vector<float> on_cable = cable_tape.value()->copy();
  const std::vector<float> on_headset = headset_tape.value()->copy();
  const std::vector<float> on_mic = mic_tape.value()->copy();
  cable_tape->reset();
  headset_tape->reset();
  mic_tape->reset();

  // The spoken text: one of the microphone's final translations (the one being spoken when the
  // first "voice-out-speaking" came), told by the cloud voice's pitch on the cable.
  const SpokenText spoken = spoken_text(events, on_cable, voice_from);
  const double voice_hz = spoken.hz;
  ASSERT_GE(spoken.windows, 10U) << "no translation's cloud voice on the cable: " << events.dump();
  std::printf("spoken \"%s\" at %.0f Hz\n", spoken.text.c_str(), voice_hz);

  // The voice on the cable starts where its tone is heard and little else (the player's speech,
  // forwarded before it, has energy near its pitch in some windows; the check with voice out off
  // below uses the same detector), and lasts while its tone is heard at all (a microphone let
  // through over it must not end it early).
  const auto voice_alone_on_cable = heard_alone(on_cable, voice_hz);
  const auto voice_on_cable = heard(on_cable, voice_hz);
  const auto voice_on_headset = heard(on_headset, voice_hz);
  const auto mic_tone_on_cable = heard(on_cable, kMicToneHz);
  const auto starts = first_run(voice_alone_on_cable, voice_from, true, 10);
  ASSERT_TRUE(starts) << "the cloud voice never reached the cable";
  const auto ends = first_run(voice_on_cable, *starts, false, 10);
  ASSERT_TRUE(ends);
  std::printf("cloud voice on the cable: %zu..%zu (x10 ms)\n", *starts, *ends);
  EXPECT_TRUE(first_run(voice_on_headset, 0, true, 10).has_value()) << "the sidetone never reached the headset";

  // The microphone's tone began while the voice played, and reached the cable only after it ended.
  const auto tone_cable = first_run(mic_tone_on_cable, *starts, true, 10);
  ASSERT_TRUE(tone_cable) << "the microphone was not forwarded after the voice";
  std::printf("mic tone: into the microphone at %zu, on the cable from %zu (x10 ms)\n", tone_from, *tone_cable);
  // (the tone's start is taken on the cable's recording when it was played: that recording is
  // continuous, the cable being held open for the forwarded microphone)
  EXPECT_LT(tone_from + 5, *ends) << "the tone began only after the voice (" << spoken.text.size() << " characters spoken)";
  EXPECT_GE(*tone_cable, *ends) << "the microphone was heard while the translation played";
  for (std::size_t i = *starts; i < std::min(*ends, mic_tone_on_cable.size()); ++i)
    EXPECT_FALSE(mic_tone_on_cable[i]) << "microphone on the cable at window " << i;

  // Switched off in the panel, voice out speaks nothing more: a new translation is not heard on the
  // cable, while the microphone still is (pass-through stays on).
  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=audio]");
  click(".kv-nav-item[data-panel=voiceOut]");
  ASSERT_TRUE(until("const e = document.getElementById('kv-vo-enabled'); return !!e && e.checked && !e.disabled"));
  click("#kv-vo-enabled");
  ASSERT_TRUE(until("return (async () => !(await window.__KAVREL_IPC__.invoke('voice_out_status', {})).enabled)()"))
      << status().dump();
  shot("3-panel-off");
  auto after_tape = Tape::record(*host_, kCableMonitor);
  ASSERT_TRUE(after_tape) << after_tape.error();
  eval("window.__events = []; return true");
  ASSERT_TRUE(pulse_->play(kMicFeedSink, mic_wav_));
  ASSERT_TRUE(until("return window.__events.some(e => e.name === 'translation-result' && e.payload.message.isFinal)", 60s))
      << eval("return window.__events").dump();
  // Two seconds of the cable after the final, the time its speech would have taken to start.
  const std::size_t final_at = after_tape.value()->size();
  ASSERT_TRUE(wait_until([&] { return after_tape.value()->size() >= final_at + 2 * Tape::kRate; }, 30s));
  const json later = eval("return window.__events");
  const std::vector<float> off_cable = after_tape.value()->copy();
  after_tape->reset();
  std::vector<double> off_pitches;  // of the finals after the switch, for the timeline
  for (const auto& e : later) {
    EXPECT_NE(e["name"], "voice-out-speaking") << later.dump();
    if (e["name"] == "translation-result" && e["payload"]["message"].value("isFinal", false)) {
      const double hz = devcloud::voice_gateway::tone_hz(e["payload"]["message"].value("translatedText", ""));
      off_pitches.push_back(hz);
      const auto spoken_at = first_run(heard_alone(off_cable, hz), 0, true, 10);
      EXPECT_FALSE(spoken_at.has_value()) << "spoken while off, from " << spoken_at.value_or(0) * 10
                                          << " ms after the switch: " << e.dump();
    }
  }
  EXPECT_GT(Tape::rms(off_cable, 0, final_at), 0.01) << "the microphone was not forwarded with voice out off";

  // On failure, a timeline of the three recordings, 100 ms a line.
  if (HasFailure()) {
    std::printf("events: %s\n", events.dump().c_str());
    for (std::size_t at = 0; at < on_cable.size(); at += Tape::kRate / 10) {
    const std::size_t to = at + Tape::kRate / 10;
    std::printf("%5zu cable %.3f v%.3f m%.3f | headset %.3f v%.3f | mic %.3f m%.3f\n", at * 100 / Tape::kRate,
                Tape::rms(on_cable, at, to), tone_level(on_cable, at, to, voice_hz), tone_level(on_cable, at, to, kMicToneHz),
                Tape::rms(on_headset, at, to), tone_level(on_headset, at, to, voice_hz), Tape::rms(on_mic, at, to),
                tone_level(on_mic, at, to, kMicToneHz));
  }
    // And of the cable after the switch: its level and that of each later final's pitch.
    std::printf("after the switch: %s\n", later.dump().c_str());
    for (std::size_t at = 0; at < off_cable.size(); at += Tape::kRate / 10) {
      const std::size_t to = at + Tape::kRate / 10;
      std::printf("%5zu off-cable %.3f", at * 100 / Tape::kRate, Tape::rms(off_cable, at, to));
      for (const double hz : off_pitches) std::printf(" %.0fHz %.3f", hz, tone_level(off_cable, at, to, hz));
      std::printf("\n");
    }
  }

  quit(app);
}

// Every voice-out command, and the audio commands beside them, answers in the running application:
// a reply or its own refusal, never that the service is missing from the build.
TEST_F(VoiceOutApp, EveryVoiceOutAndAudioCommandAnswers) {
  const pid_t app = start_signed_in("commands");
  ASSERT_FALSE(HasFatalFailure());
  const json calls = json::array({
      json::array({"voice_out_status", json::object()}),
      json::array({"voice_out_readiness", json::object()}),
      json::array({"voice_out_output_devices", json::object()}),
      json::array({"voice_out_driver_status", json::object()}),
      json::array({"voice_out_install_driver", json::object()}),
      json::array({"voice_out_setup_status", json::object()}),
      json::array({"voice_out_retry_setup", json::object()}),
      json::array({"voice_out_set_device", {{"device", "Kavrel Virtual Audio Cable"}}}),
      json::array({"voice_out_set_voice", {{"voice", kVoice}}}),
      json::array({"voice_out_set_output_language", {{"language", "de"}}}),
      json::array({"voice_out_set_monitor", {{"enabled", true}, {"device", nullptr}}}),
      json::array({"voice_out_set_passthrough", {{"enabled", true}}}),
      json::array({"voice_out_set_use_my_voice", {{"enabled", false}}}),
      json::array({"voice_out_clear_my_voice", json::object()}),
      json::array({"voice_out_set_enabled", {{"enabled", true}}}),
      json::array({"voice_out_speak_test", {{"text", "Hold the bridge."}, {"lang", "de"}}}),
      json::array({"voice_out_flush", json::object()}),
      json::array({"voice_out_set_enabled", {{"enabled", false}}}),
      json::array({"audio_mute_get", json::object()}),
      json::array({"get_audio_devices", json::object()}),
      json::array({"get_active_audio_devices", json::object()}),
      json::array({"get_output_devices", json::object()}),
      json::array({"get_audio_settings", json::object()}),
  });
  for (const auto& call : calls) {
    const std::string command = call[0];
    SCOPED_TRACE(command);
    const json answer = invoke(command, call[1]);
    ASSERT_TRUE(answer.contains("ok") || answer.contains("error")) << answer.dump();
    std::printf("%s -> %s\n", command.c_str(), answer.dump().substr(0, 160).c_str());
    if (answer.contains("error")) {
      EXPECT_THAT(answer["error"].get<std::string>(), ::testing::Not(::testing::HasSubstr("not available"))) << answer.dump();
      EXPECT_THAT(answer["error"].get<std::string>(), ::testing::Not(::testing::HasSubstr("unknown command")));
    }
  }
  quit(app);
}

}  // namespace
}  // namespace kavrel::testing
