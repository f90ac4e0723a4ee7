// This computer's voice while the translation service hangs: the engine library loaded as the
// application loads it, signed in against the stand-in run as a child process (kavrel-devcloud,
// translating with the same FLAN-T5 as this computer), voice out on ("tts.speak_session", as the
// application switches it on: the speech handed to the host as "tts_host.audio" chunks), and a
// session that hears the player's German, translated into English, which this computer's Piper
// voice speaks (English is always this computer's to speak; the cloud voice is still opened ahead).
// The session captures the player's headset on a private PulseAudio daemon ("session.start", as the
// application starts it), into which the German (espeak-ng) is played. Two phases of sentences said
// one after the other, each followed by 3 s of silence:
//   up    the stand-in answers;
//   hung  the stand-in is stopped (SIGSTOP): its port takes connections and nothing answers; the
//         session is stopped and started again first, so the cloud voice is opened ahead towards
//         the hung stand-in.
//
// Each phase says sentences until --sentences of them were spoken (at most three times as many
// said): a line the translator is not sure of is not spoken, whatever the voice.
//
// Out, one JSON line per sentence:
//   {"phase", "sentence", "voice_s", "translated_s", "mode"}
// where voice_s runs from the end of the sentence's speech (the player's file played to its end,
// less the quiet after its last speech sample) to the first chunk of its speech handed to the host
// (null when none came within 20 s; "translationError" then says why, when its line says), translated_s
// to its final "translation-result" and mode is that event's "processingMode". A last line
//   {"up_local_first_s", "up_local_p95_s", "up_spoken", "up_said",
//    "hung_local_first_s", "hung_local_p95_s", "hung_spoken", "hung_said"}
// where first is the phase's first spoken sentence, p95 (nearest rank) is over its later spoken ones
// (goal: hung_local_first_s and hung_local_p95_s at most 2.0, as with the stand-in up), spoken and
// said count its sentences.
//
// Models: whisper-base, flan-t5-large-en (here and in the stand-in) and the Piper voice, from
// .deps/real-models (scripts/bootstrap's links), else from the model cache through
// scripts/fetch-models. Run with no arguments from the project's root: build/bench/road/voice_out_hung.
// --translator NAME and --recognizer NAME name other models, --sentences N the sentences each phase
// has spoken (default 6).

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/model_folder.h"
#include "bench/common/real_speech.h"
#include "bench/road/german_road.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/user_token.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/pulse/pulse_daemon.h"
#include "tests/support/road/road_support.h"

namespace {

using namespace kavrel;
namespace fs = std::filesystem;
namespace kt = kavrel::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// German that Whisper base hears well from espeak-ng and that FLAN-T5 large stands behind: a line
// the translator is not sure of is not spoken, whatever the voice.
constexpr const char* kClearGerman[] = {
    "Achtung, das Spiel beginnt in zwei Minuten.",
    "Das gegnerische Team greift gerade über die Mitte an.",
    "Zwei Gegner verstecken sich hinter dem roten Auto.",
    "Die Bombe ist auf Platz B, beeilt euch bitte.",
    "Gute Runde, wir sehen uns im nächsten Spiel.",
    "Ich verteidige die Basis, bis du zurückkommst.",
};

constexpr auto kSilence = 3s;
constexpr auto kVoiceBound = 20s;

pid_t stand_in = -1;  // the stand-in's child process, ended with the program

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "voice_out_hung: %s\n", why.c_str());
  if (stand_in > 0) ::kill(stand_in, SIGKILL);
  std::exit(1);
}

// One sentence said: when its speech ended and when its voice came.
struct Said {
  std::string phase;
  int sentence = 0;
  std::optional<double> voice_s, translated_s;
  std::optional<std::string> mode;
  std::optional<std::string> why;  // a sentence not spoken: its first final's "translationError"
};

// The first speech chunk the host got of each utterance.
class Voice {
 public:
  void heard(const std::string& utterance, Clock::time_point at) {
    std::lock_guard lock(m_);
    first_.try_emplace(utterance, at);
  }
  // The first utterance spoken since `since` that is not in `taken`, with when its speech came.
  std::optional<std::pair<std::string, Clock::time_point>> new_since(Clock::time_point since,
                                                                     const std::set<std::string>& taken) const {
    std::lock_guard lock(m_);
    std::optional<std::pair<std::string, Clock::time_point>> out;
    for (const auto& [id, at] : first_) {
      if (at < since || taken.contains(id)) continue;
      if (!out || at < out->second) out.emplace(id, at);
    }
    return out;
  }

 private:
  mutable std::mutex m_;
  std::map<std::string, Clock::time_point> first_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
json rounded(const std::optional<double>& s) { return s ? json(std::round(*s * 100) / 100) : json(nullptr); }

// The 95th percentile (nearest rank) of `s`; null without any.
json p95_of(std::vector<double> s) {
  if (s.empty()) return nullptr;
  std::ranges::sort(s);
  const auto rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(s.size())));
  return rounded(s[std::max<std::size_t>(rank, 1) - 1]);
}

class Road {
 public:
  Road(kt::TestHost& host, const kt::PulseDaemon& pulse, const Voice& voice) : host_(host), pulse_(pulse), voice_(voice) {}

  // Plays `r` into the player's headset and waits for its voice (or kVoiceBound), then kSilence.
  Said say(const std::string& phase, int sentence, const bench_real::GermanRecording& r) {
    Said said{phase, sentence, {}, {}, {}, {}};
    const Clock::time_point from = Clock::now();
    if (auto played = pulse_.play("headset", r.wav); !played) fail("playing into the headset: " + played.error());
    const auto after_speech = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(r.utterance.samples.size() - r.utterance.speech_end) / 16000.0));
    const Clock::time_point speech_end = Clock::now() - after_speech;
    std::optional<std::pair<std::string, Clock::time_point>> spoken;
    for (const auto until = speech_end + kVoiceBound; !spoken && Clock::now() < until; std::this_thread::sleep_for(5ms))
      spoken = voice_.new_since(from, taken_);
    if (!spoken) {
      tell_why(from);
      for (const auto& e : host_.events_named("translation-result")) {
        const json m = json::parse(e.payload).at("message");
        if (e.at < from || !m.value("isFinal", false)) continue;
        if (m.contains("translationError") && m["translationError"].is_string()) said.why = m["translationError"].get<std::string>();
        break;
      }
      std::this_thread::sleep_for(kSilence);
      return said;
    }
    taken_.insert(spoken->first);
    said.voice_s = seconds(spoken->second - speech_end);
    for (const auto& e : host_.events_named("translation-result")) {
      const json m = json::parse(e.payload).at("message");
      if (m.value("utteranceId", "") != spoken->first || !m.value("isFinal", false) ||
          m.value("translatedText", "").empty())
        continue;
      said.translated_s = seconds(e.at - speech_end);
      if (m.contains("processingMode") && m["processingMode"].is_string()) said.mode = m["processingMode"].get<std::string>();
      break;
    }
    std::this_thread::sleep_for(kSilence);
    return said;
  }

 private:
  // The voice's and the translation's log lines from `from` on, on stderr: a sentence not spoken.
  void tell_why(Clock::time_point from) const {
    std::fprintf(stderr, "a sentence said at %+.1f s was not spoken:\n", seconds(from - started_));
    for (const auto& l : host_.logs()) {
      const auto& m = l.message;
      if (l.at >= from && (m.find("TTS") != std::string::npos || m.find("MT") != std::string::npos))
        std::fprintf(stderr, "  %+6.0f ms %s\n", std::chrono::duration<double, std::milli>(l.at - from).count(), m.c_str());
    }
    for (const auto& e : host_.events_named("translation-result")) {
      const json m = json::parse(e.payload).at("message");
      if (e.at >= from && m.value("isFinal", false))
        std::fprintf(stderr, "  heard \"%s\", translated \"%s\" (%s)\n", m.value("originalText", "").c_str(),
                     m.value("translatedText", "").c_str(), m.value("translationError", "").c_str());
    }
  }

  const Clock::time_point started_ = Clock::now();
  kt::TestHost& host_;
  const kt::PulseDaemon& pulse_;
  const Voice& voice_;
  std::set<std::string> taken_;
};

void print(const Said& s) {
  nlohmann::ordered_json out{{"phase", s.phase},
                             {"sentence", s.sentence},
                             {"voice_s", rounded(s.voice_s)},
                             {"translated_s", rounded(s.translated_s)},
                             {"mode", s.mode ? json(*s.mode) : json(nullptr)}};
  if (s.why) out["translationError"] = *s.why;
  std::printf("%s\n", out.dump().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bench_real::GermanRoadOptions o = bench_real::read_german_road_options(
      argc, argv, "voice_out_hung", {.translator = "flan-t5-large-en", .recognizer = "whisper-base", .sentences = 6}, 2);
  const fs::path recognizer = bench_real::model_folder_or_exit(o.recognizer, "voice_out_hung");
  const fs::path translator = bench_real::model_folder_or_exit(o.translator, "voice_out_hung");

  auto made = kt::TempDir::create("kavrel-voice-out-hung-");
  if (!made) fail(made.error());
  kt::RoadHome home(std::move(*made));
  const fs::path data = bench_real::install_german_into_english(home.data_home(), o.recognizer, recognizer, translator);
  if (auto piper = kt::install_piper_voice(data); !piper) fail(piper.error());
  const std::vector<bench_real::GermanRecording> speech = bench_real::german_recordings(home.path(), 0s, kClearGerman);
  auto daemon = kt::PulseDaemon::start();
  if (!daemon) fail(daemon.error());
  const std::unique_ptr<kt::PulseDaemon> pulse = std::move(*daemon);
  if (auto headset = kt::add_headset(*pulse); !headset) fail(headset.error());

  devcloud::testing::DevcloudProcessOptions child;
  child.extra_args = {"--translator", translator.string()};
  auto cloud = devcloud::testing::spawn_devcloud(std::move(child));
  if (!cloud) fail("the stand-in: " + cloud.error());
  stand_in = cloud->pid();

  std::string error;
  const kt::SdkApi* sdk = kt::load_sdk(KAVREL_SDK_LIBRARY, &error);
  if (!sdk) fail(error);
  auto host = std::make_unique<kt::TestHost>(sdk);
  Voice voice;
  host->on_host_call([&voice](const kt::HostCallRequest& call) {
    if (call.name != "tts_host.audio") return 1;
    voice.heard(json::parse(call.args).value("utterance_id", ""), Clock::now());
    call.reply(call.request_id, "{}", nullptr, 0);
    return 0;
  });
  if (auto in = kt::create_signed_in(*host, cloud->base_url(), kt::user_token("player-1")); !in) fail(in.error());
  // Voice out on, as the application switches it on.
  const json speak = {{"enabled", true}, {"stream", "mic"}, {"language", "follow"}, {"speed", 1.3}, {"presynth", true}};
  if (host->invoke("tts.speak_session", speak.dump().c_str()).status != KAVREL_SDK_OK)
    fail("tts.speak_session: " + sdk->last_error_text().value_or(""));
  if (host->invoke("tts.set_residency", R"({"mode":"session"})").status != KAVREL_SDK_OK)
    fail("tts.set_residency: " + sdk->last_error_text().value_or(""));
  // The player's German on the headset, into English.
  const json session = {{"mic_enabled", true},
                        {"desktop_enabled", false},
                        {"settings", {{"languages", {{"native", "en"}, {"mic_language", "de"}, {"desktop_language", "de"}}}}}};
  const auto start = [&](const char* when) {
    host->clear();
    if (!host->invoke("session.start", session.dump().c_str()).out || !host->wait_for_events("pipeline-ready", 1, 60s))
      fail(std::string("session.start ") + when + ": " + sdk->last_error_text().value_or(""));
  };
  start("");
  Road road(*host, *pulse, voice);
  // One line spoken before the phases: the models loaded, the voice ready.
  bool warm = false;
  for (std::size_t i = 0; i < speech.size() && !warm; ++i) warm = road.say("warm-up", 0, speech[i]).voice_s.has_value();
  if (!warm) fail("no warm-up line was spoken");

  std::vector<Said> lines;
  std::size_t next = 0;
  // Sentences said until `sentences` of them were spoken (at most three times as many said).
  const auto phase = [&](const std::string& name) {
    int spoken = 0;
    for (int i = 0; i < 3 * o.sentences && spoken < o.sentences; ++i) {
      lines.push_back(road.say(name, i, speech[next++ % speech.size()]));
      spoken += lines.back().voice_s.has_value();
      print(lines.back());
    }
  };
  phase("up");
  if (::kill(cloud->pid(), SIGSTOP) != 0) fail("stopping the stand-in");
  if (host->invoke("session.stop").status != KAVREL_SDK_OK) fail("session.stop in the hang");
  start("in the hang");
  phase("hung");
  if (::kill(cloud->pid(), SIGCONT) != 0) fail("continuing the stand-in");

  nlohmann::ordered_json out;
  for (const std::string name : {"up", "hung"}) {
    std::vector<double> spoken;
    std::size_t said = 0;
    for (const Said& s : lines) {
      if (s.phase != name) continue;
      ++said;
      if (s.voice_s) spoken.push_back(*s.voice_s);
    }
    out[name + "_local_first_s"] = spoken.empty() ? json(nullptr) : rounded(spoken.front());
    out[name + "_local_p95_s"] = p95_of(spoken.size() > 1 ? std::vector<double>(spoken.begin() + 1, spoken.end()) : std::vector<double>{});
    out[name + "_spoken"] = spoken.size();
    out[name + "_said"] = said;
  }
  std::printf("%s\n", out.dump().c_str());
  std::fflush(stdout);
  (void)host->invoke("session.stop");
  host.reset();
  return 0;
}
