// Sessions fed by the host, through the testing library whose host-fed starter
// is scripted (test.headless.*): the scripted pipeline reads the session's
// rings as the router does and reports what it read, its profile switches,
// stops and release.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <pthread.h>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/audio/capture_ring.h"
#include "engine/audio/dc_blocker.h"
#include "tests/support/engine_host/engine_host.h"

namespace kavrel::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const char kCutUtf8[] = "ab\xC3";  // a cut two-byte sequence
const std::string kRefusedInHostCall =
    " was called inside a host call; a host-call handler may call only the always-safe functions (invoke_async, "
    "the setters, the pushes): answer, then make the call from another thread";

// The release thread's name as Linux keeps it (15 bytes).
const std::string kReleaseThread = std::string("kavrel-sdk-release").substr(0, 15);

std::string this_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

class Sessions : public EngineTest {
 protected:
  void SetUp() override {
    start(testing_sdk());
    script({{"mode", "ok"}});
  }
  void TearDown() override { script({{"mode", "default"}}); }

  void script(const json& args) {
    std::string text = args.dump();
    auto r = host->invoke("test.headless.script", text.c_str());
    ASSERT_EQ(r.status, KAVREL_SDK_OK) << r.last_error.value_or("");
  }
  json recording() {
    auto r = host->invoke("test.headless.drain");
    EXPECT_EQ(r.status, KAVREL_SDK_OK) << r.last_error.value_or("");
    return r.out ? json::parse(*r.out) : json();
  }
  KavrelSdkSession* start_session(KavrelSdkSessionConfig cfg = {"de", "en", "ja", nullptr, nullptr, 0, 0, nullptr,
                                                                 nullptr}) {
    KavrelSdkSession* s = nullptr;
    EXPECT_EQ(sdk->session_start(host->engine(), &cfg, &s), KAVREL_SDK_OK) << sdk->last_error_text().value_or("");
    return s;
  }
  // Runs `body` inside a host call made from a thread of the engine's own.
  void inside_host_call(const std::function<void()>& body) {
    host->on_host_call([&](const HostCallRequest& r) {
      body();
      r.reply(r.request_id, "{}", nullptr, 0);
      return 0;
    });
    auto r = host->invoke("test.host_call", R"({"name":"test.call","thread":true})");
    ASSERT_EQ(r.status, KAVREL_SDK_OK);
  }
};

TEST_F(Sessions, StartsPushesFromTwoThreadsInOrderChangesProfileStopsAndIsReleased) {
  KavrelSdkSessionConfig cfg{"de", "en", "ja", "gaming", " en, ja ,", 1, 0, nullptr, "madlad-x"};
  KavrelSdkSession* s = start_session(cfg);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(sdk->last_error(), nullptr);
  EXPECT_TRUE(sdk->session_is_running(s));
  json rec = recording();
  EXPECT_EQ(rec["config"], (json{{"native", "de"},
                                 {"mic", "en"},
                                 {"desktop", "ja"},
                                 {"profile", "gaming"},
                                 {"recognition_languages", {"en", "ja"}},
                                 {"conversation_mode", true},
                                 {"transcription_only", false},
                                 {"asr_model_id", nullptr},
                                 {"mt_model_id", "madlad-x"}}));
  EXPECT_EQ(rec["models"], (json{"sherpa/streaming_zipformer_en_int8", "madlad-x"}));

  // One thread per stream, 320-sample blocks numbered on, while a reader drains
  // the rings concurrently: every sample arrives once and in order.
  constexpr int kBlocks = 300, kBlock = 320;
  const auto numbered = [](int b, float sign) {
    std::vector<float> block(kBlock);
    for (int i = 0; i < kBlock; ++i) block[i] = sign * static_cast<float>(b * kBlock + i + 1);
    return block;
  };
  auto pusher = [&](auto push, float sign) {
    for (int b = 0; b < kBlocks; ++b) {
      const std::vector<float> block = numbered(b, sign);
      ASSERT_EQ(push(s, block.data(), block.size()), KAVREL_SDK_OK);
    }
  };
  // What a lane's ring holds: the blocks in order, the lane's DC offset removed.
  const auto landed = [&](float sign) {
    kavrel::audio::DcBlocker dc(kavrel::audio::kCaptureRate);
    std::vector<float> all;
    for (int b = 0; b < kBlocks; ++b) {
      std::vector<float> block = numbered(b, sign);
      dc.process(block);
      all.insert(all.end(), block.begin(), block.end());
    }
    return all;
  };
  std::atomic<bool> pushing{true};
  std::vector<float> mic, desktop;
  std::thread reader([&] {
    while (pushing.load()) {
      json r = recording();
      (void)r;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread a(pusher, sdk->session_push_mic, 1.0f), b(pusher, sdk->session_push_desktop, -1.0f);
  a.join();
  b.join();
  pushing = false;
  reader.join();
  rec = recording();
  mic = rec["mic"].get<std::vector<float>>();
  desktop = rec["desktop"].get<std::vector<float>>();
  ASSERT_EQ(mic.size(), std::size_t{kBlocks} * kBlock);
  ASSERT_EQ(desktop.size(), std::size_t{kBlocks} * kBlock);
  const std::vector<float> want_mic = landed(1.0f), want_desktop = landed(-1.0f);
  for (std::size_t i = 0; i < mic.size(); ++i) {
    ASSERT_EQ(mic[i], want_mic[i]) << i;
    ASSERT_EQ(desktop[i], want_desktop[i]) << i;
  }

  EXPECT_EQ(sdk->session_set_profile(s, "noisy"), KAVREL_SDK_OK);
  EXPECT_EQ(recording()["profiles"], (json{"noisy"}));

  EXPECT_EQ(sdk->session_stop(s), KAVREL_SDK_OK);
  EXPECT_FALSE(sdk->session_is_running(s));
  rec = recording();
  EXPECT_EQ(rec["stops"], 1);
  EXPECT_EQ(rec["released"], false);
  float one = 0.25f;
  EXPECT_EQ(sdk->session_push_mic(s, &one, 1), KAVREL_SDK_STOPPED);
  EXPECT_EQ(sdk->last_error_text(), "session stopped");
  EXPECT_EQ(sdk->session_stop(s), KAVREL_SDK_OK);  // second stop: nothing to do
  EXPECT_EQ(sdk->last_error(), nullptr);
  // A stopped pipeline is not switched any more.
  EXPECT_EQ(sdk->session_set_profile(s, "meeting"), KAVREL_SDK_OK);
  rec = recording();
  EXPECT_EQ(rec["stops"], 1);
  EXPECT_EQ(rec["profiles"], (json{"noisy"}));

  sdk->session_destroy(s);
  EXPECT_EQ(sdk->last_error(), nullptr);
  // Outside every callback the session is freed before destroy returns, on the calling thread.
  rec = recording();
  EXPECT_EQ(rec["released"], true);
  EXPECT_EQ(rec["released_on"], this_thread_name());
}

TEST_F(Sessions, NonFiniteSamplesBecomeZeroAndEmptyPushesSucceed) {
  KavrelSdkSession* s = start_session();
  ASSERT_NE(s, nullptr);
  const float inf = std::numeric_limits<float>::infinity();
  const float block[] = {std::numeric_limits<float>::quiet_NaN(), inf, 0.5f, -inf, -0.0f};
  EXPECT_EQ(sdk->session_push_desktop(s, block, 5), KAVREL_SDK_OK);
  // Nothing to push: succeeds without samples and clears the last error.
  EXPECT_EQ(sdk->session_push_mic(nullptr, nullptr, 1), KAVREL_SDK_NULL_ARGUMENT);
  EXPECT_EQ(sdk->session_push_mic(s, nullptr, 0), KAVREL_SDK_OK);
  EXPECT_EQ(sdk->last_error(), nullptr);
  json rec = recording();
  // Zeros in their place, then the lane's DC offset removed.
  std::vector<float> landed = {0.0f, 0.0f, 0.5f, 0.0f, -0.0f};
  kavrel::audio::DcBlocker(kavrel::audio::kCaptureRate).process(landed);
  EXPECT_EQ(rec["desktop"].get<std::vector<float>>(), landed);
  EXPECT_EQ(rec["mic"], json::array());
  sdk->session_destroy(s);
  // Destroy stops a running session before it frees it.
  rec = recording();
  EXPECT_EQ(rec["stops"], 1);
  EXPECT_EQ(rec["released"], true);
}

TEST_F(Sessions, DestroyFromInsideTheSessionsOwnCallbackReturnsAtOnce) {
  // The stop runs on the callback's thread; one that throws is logged and the session is freed
  // all the same.
  for (const std::string stop_throws : {"", "stop fault in a callback"}) {
    SCOPED_TRACE(stop_throws);
    script({{"mode", "ok"}, {"stop_throws", stop_throws}});
    KavrelSdkSession* s = start_session();
    ASSERT_NE(s, nullptr);
    std::atomic<bool> destroy_returned{false};
    std::atomic<bool> released_while_inside{true};
    host->on_event([&](const RecordedEvent& e) {
      if (e.name != "test-session-event") return;
      sdk->session_destroy(s);
      destroy_returned = true;
      // The session is freed on its own thread, and only after this callback ends.
      std::this_thread::sleep_for(50ms);
      released_while_inside = false;
    });
    auto r = host->invoke("test.headless.emit", R"({"name":"test-session-event"})");
    ASSERT_EQ(r.status, KAVREL_SDK_OK);
    EXPECT_EQ(json::parse(*r.out)["delivered"], true);
    EXPECT_TRUE(destroy_returned);
    json rec;
    for (int i = 0; i < 500; ++i) {
      rec = recording();
      if (rec["released"] == true) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(rec["released"], true);
    EXPECT_EQ(rec["released_on"], kReleaseThread);
    EXPECT_FALSE(released_while_inside);
    EXPECT_EQ(rec["stops"], 1);
    // The gate is shut: nothing of the session reaches the host any more.
    r = host->invoke("test.headless.emit", R"({"name":"test-session-event"})");
    EXPECT_EQ(json::parse(*r.out)["delivered"], false);
    if (!stop_throws.empty()) {
      EXPECT_TRUE(host->wait_for_log("stopping a released session failed: panic: " + stop_throws));
    }
    host->on_event(nullptr);
  }
}

TEST_F(Sessions, AFaultInTheStopOfAReleasedSessionNeverEndsTheHost) {
  // Destroyed inside a host call, a running session is stopped and freed on the release thread;
  // a pipeline whose stop throws there is logged, and the session is still freed.
  script({{"mode", "ok"}, {"stop_throws", "stop fault"}});
  KavrelSdkSession* s = start_session();
  ASSERT_NE(s, nullptr);
  inside_host_call([&] { sdk->session_destroy(s); });
  json rec;
  for (int i = 0; i < 500; ++i) {
    rec = recording();
    if (rec["released"] == true) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(rec["stops"], 1);
  EXPECT_EQ(rec["released"], true);
  EXPECT_EQ(rec["released_on"], kReleaseThread);
  EXPECT_TRUE(host->wait_for_log("stopping a released session failed: panic: stop fault"));
}

TEST_F(Sessions, EveryAcceptedPushReachesThePipelineBeforeItStops) {
  // A push that races the stop either lands before the pipeline's final read of the rings or is
  // refused with status 6: a sample accepted with status 0 is never left behind unread. Large
  // blocks keep each push long enough for the stop to fall inside it now and then.
  constexpr int kRounds = 40, kBlocks = 24;
  constexpr std::size_t kBlock = 16'000;  // 24 blocks stay within the 30 s ring
  const std::vector<float> block(kBlock, 0.25f);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    script({{"mode", "ok"}});
    KavrelSdkSession* s = start_session();
    ASSERT_NE(s, nullptr);
    std::atomic<std::size_t> accepted{0};
    std::atomic<int> pushes{0};
    std::thread pusher([&] {
      for (int b = 0; b < kBlocks; ++b) {
        // Alternate the streams; each has its own lock.
        auto push = b % 2 == 0 ? sdk->session_push_mic : sdk->session_push_desktop;
        const KavrelSdkStatus st = push(s, block.data(), block.size());
        ++pushes;
        if (st == KAVREL_SDK_STOPPED) break;
        ASSERT_EQ(st, KAVREL_SDK_OK);
        accepted += kBlock;
      }
    });
    while (pushes.load() < 1 + round % 4) std::this_thread::yield();
    ASSERT_EQ(sdk->session_stop(s), KAVREL_SDK_OK);
    pusher.join();
    EXPECT_EQ(recording()["read_at_stop"], accepted.load());
    sdk->session_destroy(s);
  }
}

struct Refusal {
  const char* name;
  std::function<KavrelSdkStatus(const SdkApi&, KavrelSdkEngine*, KavrelSdkSession*)> call;
  KavrelSdkStatus status;
  std::string message;
};

// A session record with the texts given and both flags off.
KavrelSdkSessionConfig config(const char* native, const char* mic, const char* desktop, const char* profile = nullptr,
                              const char* languages = nullptr, const char* asr = nullptr, const char* mt = nullptr) {
  return KavrelSdkSessionConfig{native, mic, desktop, profile, languages, 0, 0, asr, mt};
}

KavrelSdkStatus start_with(const SdkApi& a, KavrelSdkEngine* e, KavrelSdkSessionConfig c) {
  KavrelSdkSession* s = reinterpret_cast<KavrelSdkSession*>(8);
  KavrelSdkStatus st = a.session_start(e, &c, &s);
  EXPECT_EQ(s, nullptr);
  return st;
}

// For its scope the engine's data folder is an empty one: no recognition
// model is installed. Restores the environment afterwards.
class NoModelsInstalled {
 public:
  NoModelsInstalled() {
    if (const char* was = std::getenv(kName)) was_ = was;
    if (::mkdtemp(folder_) != nullptr) ::setenv(kName, folder_, 1);
  }
  ~NoModelsInstalled() {
    if (was_) {
      ::setenv(kName, was_->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  NoModelsInstalled(const NoModelsInstalled&) = delete;
  NoModelsInstalled& operator=(const NoModelsInstalled&) = delete;

 private:
  static constexpr const char* kName = "XDG_DATA_HOME";
  char folder_[32] = "/tmp/kavrel-no-models-XXXXXX";
  std::optional<std::string> was_;
};

TEST_F(Sessions, EveryRefusalOfTheSessionExports) {
  KavrelSdkSession* running = start_session();
  KavrelSdkSession* stopped = start_session();
  ASSERT_TRUE(running && stopped);
  ASSERT_EQ(sdk->session_stop(stopped), KAVREL_SDK_OK);
  alignas(float) static std::uint8_t raw[16] = {};
  const float* misaligned = reinterpret_cast<const float*>(raw + 2);
  const float one[1] = {0.1f};
  const std::string not_a_profile = " is not gaming, meeting or noisy";

  const std::vector<Refusal> cases = {
      {"start: out NULL", [](auto& a, auto* e, auto*) { return a.session_start(e, nullptr, nullptr); },
       KAVREL_SDK_NULL_ARGUMENT, "out is NULL"},
      {"start: engine NULL",
       [](auto& a, auto*, auto*) {
         KavrelSdkSessionConfig c{"en", "en", "en", nullptr, nullptr, 0, 0, nullptr, nullptr};
         return start_with(a, nullptr, c);
       },
       KAVREL_SDK_NULL_ARGUMENT, "engine is NULL"},
      {"start: config NULL",
       [](auto& a, auto* e, auto*) {
         KavrelSdkSession* s = nullptr;
         return a.session_start(e, nullptr, &s);
       },
       KAVREL_SDK_NULL_ARGUMENT, "config is NULL"},
      {"start: native NULL", [](auto& a, auto* e, auto*) { return start_with(a, e, config(nullptr, "en", "en")); },
       KAVREL_SDK_NULL_ARGUMENT, "native is NULL"},
      {"start: mic blank", [](auto& a, auto* e, auto*) { return start_with(a, e, config("en", " \t", "en")); },
       KAVREL_SDK_INVALID_ARGUMENT, "mic is empty"},
      {"start: desktop not UTF-8", [](auto& a, auto* e, auto*) { return start_with(a, e, config("en", "en", kCutUtf8)); },
       KAVREL_SDK_INVALID_UTF8, "desktop is not UTF-8"},
      {"start: profile not UTF-8",
       [](auto& a, auto* e, auto*) { return start_with(a, e, config("en", "en", "en", kCutUtf8)); },
       KAVREL_SDK_INVALID_UTF8, "profile is not UTF-8"},
      {"start: empty profile", [](auto& a, auto* e, auto*) { return start_with(a, e, config("en", "en", "en", "")); },
       KAVREL_SDK_INVALID_ARGUMENT, "profile ''" + not_a_profile},
      {"start: capitalised profile",
       [](auto& a, auto* e, auto*) { return start_with(a, e, config("en", "en", "en", "Gaming")); },
       KAVREL_SDK_INVALID_ARGUMENT, "profile 'Gaming'" + not_a_profile},
      {"start: languages not UTF-8",
       [](auto& a, auto* e, auto*) { return start_with(a, e, config("en", "en", "en", nullptr, kCutUtf8)); },
       KAVREL_SDK_INVALID_UTF8, "recognition_languages is not UTF-8"},
      {"start: asr model not UTF-8",
       [](auto& a, auto* e, auto*) {
         return start_with(a, e, config("en", "en", "en", nullptr, nullptr, kCutUtf8));
       },
       KAVREL_SDK_INVALID_UTF8, "asr_model_id is not UTF-8"},
      {"start: mt model not UTF-8",
       [](auto& a, auto* e, auto*) {
         return start_with(a, e, config("en", "en", "en", nullptr, nullptr, nullptr, kCutUtf8));
       },
       KAVREL_SDK_INVALID_UTF8, "mt_model_id is not UTF-8"},
      {"push mic: session NULL", [&](auto& a, auto*, auto*) { return a.session_push_mic(nullptr, one, 1); },
       KAVREL_SDK_NULL_ARGUMENT, "session is NULL"},
      {"push desktop: samples NULL", [](auto& a, auto*, auto* s) { return a.session_push_desktop(s, nullptr, 3); },
       KAVREL_SDK_NULL_ARGUMENT, "samples is NULL"},
      {"push mic: misaligned", [&](auto& a, auto*, auto* s) { return a.session_push_mic(s, misaligned, 2); },
       KAVREL_SDK_INVALID_ARGUMENT, "samples is not aligned for float"},
      {"push desktop: too long",
       [&](auto& a, auto*, auto* s) {
         return a.session_push_desktop(s, one, static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(float) + 1);
       },
       KAVREL_SDK_INVALID_ARGUMENT, "len is larger than PTRDIFF_MAX / sizeof(float)"},
      {"push mic: stopped", [&](auto& a, auto*, auto*) { return a.session_push_mic(stopped, one, 1); },
       KAVREL_SDK_STOPPED, "session stopped"},
      {"push desktop: stopped", [&](auto& a, auto*, auto*) { return a.session_push_desktop(stopped, one, 1); },
       KAVREL_SDK_STOPPED, "session stopped"},
      {"set profile: session NULL", [](auto& a, auto*, auto*) { return a.session_set_profile(nullptr, "gaming"); },
       KAVREL_SDK_NULL_ARGUMENT, "session is NULL"},
      {"set profile: NULL", [](auto& a, auto*, auto* s) { return a.session_set_profile(s, nullptr); },
       KAVREL_SDK_NULL_ARGUMENT, "profile is NULL"},
      {"set profile: empty", [](auto& a, auto*, auto* s) { return a.session_set_profile(s, ""); },
       KAVREL_SDK_INVALID_ARGUMENT, "profile is empty"},
      {"set profile: not UTF-8", [](auto& a, auto*, auto* s) { return a.session_set_profile(s, kCutUtf8); },
       KAVREL_SDK_INVALID_UTF8, "profile is not UTF-8"},
      {"set profile: capitalised", [](auto& a, auto*, auto* s) { return a.session_set_profile(s, "Noisy"); },
       KAVREL_SDK_INVALID_ARGUMENT, "profile 'Noisy'" + not_a_profile},
      {"stop: session NULL", [](auto& a, auto*, auto*) { return a.session_stop(nullptr); }, KAVREL_SDK_NULL_ARGUMENT,
       "session is NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(*sdk, host->engine(), running), c.status);
    EXPECT_EQ(sdk->last_error_text(), c.message);
    EXPECT_TRUE(sdk->session_is_running(running));
  }

  // Inside a host call the blocking and locking exports refuse with status 5.
  struct Inside {
    const char* fn;
    std::function<KavrelSdkStatus()> call;
    KavrelSdkStatus status = -1;
    std::string message = {};
  };
  std::vector<Inside> inside = {
      {"kavrel_sdk_session_start",
       [&] {
         KavrelSdkSessionConfig c{"en", "en", "en", nullptr, nullptr, 0, 0, nullptr, nullptr};
         return start_with(*sdk, host->engine(), c);
       }},
      {"kavrel_sdk_session_stop", [&] { return sdk->session_stop(running); }},
      {"kavrel_sdk_session_set_profile", [&] { return sdk->session_set_profile(running, "gaming"); }},
  };
  inside_host_call([&] {
    for (auto& i : inside) {
      i.status = i.call();
      i.message = sdk->last_error_text().value_or("");
    }
  });
  for (const auto& i : inside) {
    SCOPED_TRACE(i.fn);
    EXPECT_EQ(i.status, KAVREL_SDK_ENGINE);
    EXPECT_EQ(i.message, i.fn + kRefusedInHostCall);
  }
  EXPECT_TRUE(sdk->session_is_running(running));

  // A start that fails reports the pipeline's own text.
  KavrelSdkSessionConfig c{"en", "en", "en", nullptr, nullptr, 0, 0, nullptr, nullptr};
  script({{"mode", "fail"}, {"message", "Audio capture error: no device"}});
  EXPECT_EQ(start_with(*sdk, host->engine(), c), KAVREL_SDK_ENGINE);
  EXPECT_EQ(sdk->last_error_text(), "Audio capture error: no device");
  // The build's own start, with no recognition model installed, names the model it needed.
  script({{"mode", "default"}});
  {
    NoModelsInstalled no_models;
    EXPECT_EQ(start_with(*sdk, host->engine(), c), KAVREL_SDK_ENGINE);
  }
  EXPECT_EQ(sdk->last_error_text(), "Speech-recognition model not available: streaming_zipformer_en_int8");

  // The two that never fail.
  EXPECT_FALSE(sdk->session_is_running(nullptr));
  sdk->session_destroy(nullptr);
  EXPECT_EQ(sdk->last_error(), nullptr);
  sdk->session_destroy(running);
  sdk->session_destroy(stopped);
}

// The texts of the "asr-result" events so far, each as "{kind} {text}".
std::vector<std::string> recognised(const TestHost& host) {
  std::vector<std::string> out;
  for (const auto& e : host.events_named("asr-result")) {
    const json payload = json::parse(e.payload);
    if (!payload.is_object()) {
      out.push_back("(not an object) " + e.payload);
      continue;
    }
    for (const auto& [kind, body] : payload.items()) out.push_back(kind + " " + body.value("text", ""));
  }
  return out;
}

// The build's own host-fed start, with recognition and translation scripted:
// pushed audio reaches the recognizer through the real router, its results reach
// the host's event callback, and neither the stop's flush nor anything after
// the session's end reaches the host.
TEST_F(Sessions, TheRealStartRecognisesPushedAudioAndGoesQuietWhenStopped) {
  script({{"mode", "pipeline"}});
  KavrelSdkSession* s = start_session({"en", "en", "ja", nullptr, nullptr, 0, 0, nullptr, nullptr});
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(sdk->session_is_running(s));

  const auto say = [&](const json& args) {
    auto r = host->invoke("test.headless.say", args.dump().c_str());
    ASSERT_EQ(r.status, KAVREL_SDK_OK) << r.last_error.value_or("");
  };
  const std::vector<float> chunk(512, 0.2f);  // one 32 ms router chunk
  say({{"stream", 0}, {"text", "hello there"}, {"final", false}});
  ASSERT_EQ(sdk->session_push_mic(s, chunk.data(), chunk.size()), KAVREL_SDK_OK);
  ASSERT_TRUE(host->wait_for_events("asr-result", 1));
  say({{"stream", 0}, {"text", "hello there friend"}, {"final", true}});
  ASSERT_EQ(sdk->session_push_mic(s, chunk.data(), chunk.size()), KAVREL_SDK_OK);
  ASSERT_TRUE(host->wait_for_events("asr-result", 2));
  EXPECT_EQ(recognised(*host), (std::vector<std::string>{"Partial hello there", "Final hello there friend"}));
  // The scripted router answers "<text>". The interim shows its segment
  // untranslated; the final's translation follows, after at most the interim's
  // preview shown as a preview of the final's segment; every event names the
  // utterance's segment "<message id>-seg-0".
  ASSERT_TRUE(host->wait_for_events("translation-result", 2));
  const auto shown = [&] {
    std::vector<json> out;
    for (const auto& e : host->events_named("translation-result")) out.push_back(json::parse(e.payload).at("message"));
    return out;
  };
  if (!shown().back().at("isFinal").get<bool>()) {
    ASSERT_TRUE(host->wait_for_events("translation-result", 3));
  }
  const auto results = shown();
  ASSERT_LE(results.size(), 3U);
  const std::string message_id = results.front().at("utteranceId");
  EXPECT_TRUE(message_id.starts_with("stream-0-")) << message_id;
  const auto row = [](const json& m) {
    return m.at("originalText").get<std::string>() + " | " + m.at("translatedText").get<std::string>() + " | " +
           m.value("processingMode", "-") + " | final=" + std::to_string(m.at("isFinal").get<bool>()) +
           " asrFinal=" + std::to_string(m.at("asrFinal").get<bool>());
  };
  EXPECT_EQ(row(results.front()), "hello there |  | - | final=0 asrFinal=0");
  if (results.size() == 3) {
    EXPECT_EQ(row(results[1]), "hello there friend | <hello there> | live-tail-preview | final=0 asrFinal=1");
  }
  EXPECT_EQ(row(results.back()), "hello there friend | <hello there friend> | local_mt | final=1 asrFinal=1");
  for (const auto& m : results) {
    EXPECT_EQ(m.at("utteranceId"), message_id);
    EXPECT_EQ(m.at("id"), message_id + "-seg-0");
  }

  // The stop's flush of the microphone yields one more final, which a stopped run drops.
  say({{"stream", 0}, {"text", "late words"}, {"final", true}, {"flush", true}});
  ASSERT_EQ(sdk->session_stop(s), KAVREL_SDK_OK);
  EXPECT_FALSE(sdk->session_is_running(s));
  EXPECT_EQ(sdk->session_push_mic(s, chunk.data(), chunk.size()), KAVREL_SDK_STOPPED);
  // Applying the session's languages at the start closes whatever a window
  // still shows as open, and so does the stop: both send the markers of
  // streams 0 and 1.
  const auto cleared = host->events_named("clear-non-final-messages");
  ASSERT_EQ(cleared.size(), 1U);
  EXPECT_EQ(json::parse(cleared[0].payload), (json{{"reason", "language_switch"}}));
  const auto markers = host->events_named("finalize-current-messages");
  ASSERT_EQ(markers.size(), 4U);
  for (std::size_t i = 0; i < markers.size(); ++i)
    EXPECT_EQ(json::parse(markers[i].payload), (json{{"stream_id", i % 2}})) << i;

  sdk->session_destroy(s);
  const std::size_t after_destroy = host->events().size();
  ASSERT_EQ(host->invoke("test.headless.drain").status, KAVREL_SDK_OK);  // a round trip through the engine
  EXPECT_EQ(host->events().size(), after_destroy);
  EXPECT_EQ(recognised(*host), (std::vector<std::string>{"Partial hello there", "Final hello there friend"}));
  EXPECT_EQ(host->events_named("translation-result").size(), results.size());
  EXPECT_FALSE(host->wait_for_log("exited unexpectedly", 0ms));
}

// The build's own start: with no recognition model installed, a session is
// refused with the model it needed.
TEST(ShippedSessions, StartFailsNamingTheMissingRecognitionModel) {
  NoModelsInstalled no_models;
  const SdkApi* sdk = real_sdk();
  ASSERT_TRUE(sdk);
  TestHost host(sdk);
  ASSERT_EQ(host.create(), KAVREL_SDK_OK);
  KavrelSdkSessionConfig c{"en", "ja", "ja", "gaming", "en,ja", 1, 0, nullptr, nullptr};
  KavrelSdkSession* s = reinterpret_cast<KavrelSdkSession*>(8);
  EXPECT_EQ(sdk->session_start(host.engine(), &c, &s), KAVREL_SDK_ENGINE);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(sdk->last_error_text(), "Speech-recognition model not available: zipformer_ja_int8");
}

}  // namespace
}  // namespace kavrel::testing
