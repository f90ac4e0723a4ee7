// "session.start" through the C interface with the engine capturing the machine's audio itself, on a
// private PulseAudio daemon: speech played into the "game" sink is recognised as desktop audio and
// translated by the stand-in; speech played into a headset's microphone is recognised as the
// player's own. Nothing on the road is scripted.
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/translate_routes.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/user_token.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/pulse/pulse_daemon.h"
#include "tests/support/road/road_fixture.h"
#include "tests/support/road/road_support.h"

namespace kavrel::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The first two processors this process may use, as "a,b" (one when it may use only one).
std::string two_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string out;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    out += (taken++ ? "," : "") + std::to_string(cpu);
  }
  return out;
}

// Every thread of this process (the engine's among them) moved onto `cpus` ("a,b").
void pin_process_to(const std::string& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (std::size_t at = 0; at < cpus.size();) {
    const std::size_t comma = std::min(cpus.find(',', at), cpus.size());
    CPU_SET(std::stoi(cpus.substr(at, comma - at)), &set);
    at = comma + 1;
  }
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    (void)::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set);
  }
}

// stress-ng keeping `cpus` busy with one worker each while it lives.
class BusyCores {
 public:
  explicit BusyCores(const std::string& cpus) {
    const std::string workers = std::to_string(std::count(cpus.begin(), cpus.end(), ',') + 1);
    std::vector<std::string> args = {"stress-ng", "--cpu", workers, "--taskset", cpus, "--timeout", "600s", "--quiet"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "stress-ng", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~BusyCores() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

constexpr const char* kSentence = "The enemy team is pushing the middle lane right now.";

class CaptureRoad : public RoadTest {
 protected:
  void SetUp() override {
    auto made = TempDir::create("kavrel-capture-road-");
    ASSERT_TRUE(made) << made.error();
    home.emplace(std::move(*made));
    install_road_models(home->data_home());
    ASSERT_NO_FATAL_FAILURE(start_pulse(false));
    auto wav = test::write_speech_wav(kSentence, home->path());
    ASSERT_TRUE(wav) << wav.error();
    speech = *wav;
    ASSERT_NO_FATAL_FAILURE(open_host());
    ASSERT_NO_FATAL_FAILURE(sign_in_player());
  }

  // Starts a session for English speech on the chosen streams and waits until it is ready.
  void start_session(bool mic, bool desktop) {
    json args = {{"mic_enabled", mic},
                 {"desktop_enabled", desktop},
                 {"settings", {{"languages", {{"native", "ja"}, {"mic_language", "en"}, {"desktop_language", "en"}}}}}};
    const std::string text = args.dump();
    auto r = host->invoke("session.start", text.c_str());
    ASSERT_TRUE(r.out) << sdk->last_error_text().value_or("");
    ASSERT_TRUE(host->wait_for_events("pipeline-ready", 1, 60s));
    ASSERT_TRUE(host->events_named("pipeline-start-error").empty());
  }

  // The first final "asr-result" of `stream` (0 microphone, 1 desktop), waiting for it.
  std::optional<json> final_of(int stream, std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    do {
      for (const auto& e : host->events_named("asr-result")) {
        const json payload = json::parse(e.payload);
        if (payload.contains("Final") && payload["Final"].value("stream_id", -1) == stream) return payload["Final"];
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  // Waits until `count` log lines contain `needle`.
  bool wait_for_log_count(std::string_view needle, std::size_t count) const {
    for (int i = 0; i < 300; ++i) {
      std::size_t seen = 0;
      for (const auto& line : host->logs()) seen += line.message.find(needle) != std::string::npos ? 1 : 0;
      if (seen >= count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The player's headset, the default input.
  void use_headset() {
    const auto added = add_headset(*pulse);
    ASSERT_TRUE(added) << added.error();
  }

  static constexpr std::string_view kForwarding = "[VMIC] forwarding the microphone to the virtual mic";

  std::optional<RoadHome> home;
  fs::path speech;
};

// The game's voice chat plays into the default output: the engine records its monitor, recognises
// the sentence and the stand-in translates it.
TEST_F(CaptureRoad, GameAudioIsRecognisedAndTranslated) {
  start_session(false, true);
  const auto phase = host->events_named("session-phase");
  ASSERT_FALSE(phase.empty());
  EXPECT_EQ(json::parse(phase.back().payload)["sources"], json({{"mic", false}, {"desktop", true}}));

  ASSERT_TRUE(pulse->play(kGameSink, speech));
  const auto final_text = final_of(1, 15s);
  ASSERT_TRUE(final_text) << "no final of the desktop stream";
  EXPECT_TRUE(final_text->value("text", "").starts_with("enemy team pushing")) << final_text->dump();

  // The final's translation is the stand-in's, of the final's own text, into the player's language.
  const auto translated = [&]() -> std::optional<json> {
    for (const auto& e : host->events_named("translation-result")) {
      json m = json::parse(e.payload).at("message");
      if (m.value("isFinal", false) && m.value("originalText", "") == final_text->value("text", "")) return m;
    }
    return std::nullopt;
  };
  for (int i = 0; i < 1200 && !translated(); ++i) std::this_thread::sleep_for(50ms);
  const auto m = translated();
  ASSERT_TRUE(m) << "no translated final";
  EXPECT_EQ(m->at("translatedText"), devcloud::translate_routes::stand_in_translation(m->at("originalText"), "ja"));
  EXPECT_EQ(m->at("targetLanguage"), "ja");

  ASSERT_TRUE(host->invoke("session.stop", "{}").out);
  ASSERT_TRUE(host->wait_for_events("translation-stopped", 1, 10s));
}

// The first sentence after Start on a busy machine: the engine on two cores that stress-ng keeps
// busy, the sentence played into the game's output as soon as the session is ready. Its first words
// are heard, however late the router's ticks come.
TEST_F(CaptureRoad, TheFirstSentenceAfterStartKeepsItsFirstWordsOnBusyCores) {
  const std::string cpus = two_processors();
  ASSERT_FALSE(cpus.empty());
  pin_process_to(cpus);
  BusyCores busy(cpus);
  ASSERT_TRUE(busy.running()) << "stress-ng did not start";
  start_session(false, true);
  ASSERT_TRUE(pulse->play(kGameSink, speech));
  const auto final_text = final_of(1, 120s);
  ASSERT_TRUE(final_text) << "no final of the desktop stream";
  EXPECT_TRUE(final_text->value("text", "").starts_with("enemy team pushing")) << final_text->dump();
  ASSERT_TRUE(host->invoke("session.stop", "{}").out);
  ASSERT_TRUE(host->wait_for_events("translation-stopped", 1, 30s));
}

// The player's headset: a microphone made of a null sink's monitor (a real source to PulseAudio,
// not a monitor by name) is the default input; speech played into the headset is the player's.
TEST_F(CaptureRoad, TheMicrophoneIsRecognisedAsThePlayersOwnSpeech) {
  use_headset();
  // Outside the session the microphone is forwarded to the virtual cable; the session pauses that.
  ASSERT_TRUE(host->invoke("audio.start_services").out);
  ASSERT_TRUE(wait_for_log_count(kForwarding, 1));
  start_session(true, false);
  EXPECT_TRUE(wait_for_log_count("[VMIC] background microphone forwarding stopped", 1));

  ASSERT_TRUE(pulse->play("headset", speech));
  const auto final_text = final_of(0, 15s);
  ASSERT_TRUE(final_text) << "no final of the microphone stream";
  EXPECT_TRUE(final_text->value("text", "").starts_with("enemy team pushing")) << final_text->dump();
  ASSERT_TRUE(host->invoke("session.stop", "{}").out);
  EXPECT_TRUE(wait_for_log_count(kForwarding, 2)) << "forwarding resumes after the session";
}

// The process runs one background forwarder, started by the first engine. A re-created engine's session
// pauses that same forwarder, so the microphone does not reach the cable twice (once forwarded in the
// background, once through the session's own capture).
TEST_F(CaptureRoad, AReCreatedEnginesSessionPausesTheProcesssForwarder) {
  use_headset();
  ASSERT_TRUE(host->invoke("audio.start_services").out);
  ASSERT_TRUE(wait_for_log_count(kForwarding, 1));

  // The application re-creates its engine; the new one asks for the background services again.
  host.reset();
  host = std::make_unique<TestHost>(sdk);
  auto again = create_signed_in(*host, cloud->base_url(), user_token("player-1"));
  ASSERT_TRUE(again) << again.error();
  const auto services = host->invoke("audio.start_services");
  ASSERT_TRUE(services.out);
  EXPECT_EQ(json::parse(*services.out).value("started", true), false) << "the forwarder runs once per process";
  start_session(true, false);
  EXPECT_TRUE(wait_for_log_count("[VMIC] background microphone forwarding stopped", 1))
      << "the new engine's session pauses the running forwarder";
  ASSERT_TRUE(host->invoke("session.stop", "{}").out);
  EXPECT_TRUE(wait_for_log_count(kForwarding, 1)) << "forwarding resumes after the session";
}

}  // namespace
}  // namespace kavrel::testing
