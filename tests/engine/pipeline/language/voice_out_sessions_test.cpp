// Voice-out sessions: finals and segments reach a scripted voice-out service
// through the binding's speak queue, or the voice-out queue through the
// session channel; what goes stale, fails or is refused ends as one
// "tts-session-skip" (binding road) or silently (session road).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "engine/host/event_sink.h"
#include "engine/host/time_source.h"
#include "engine/pipeline/language/voice_out_sessions.h"
#include "engine/pipeline/translation/mt_client.h"

namespace kavrel::pipeline::voice_out_lang {
namespace {

using namespace std::chrono_literals;
using translation::MtFailure;

// Polls `done` for up to 5 s of real time (the work runs on the runtime's threads).
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class SessionEvents final : public host::EventSink {
 public:
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(m);
    events.push_back(std::string(name) + " " + payload.dump());
  }
  std::vector<std::string> taken() const {
    std::lock_guard lock(m);
    return events;
  }
  mutable std::mutex m;
  std::vector<std::string> events;
};

class ScriptedService final : public VoiceOutService {
 public:
  std::optional<Status> status() const override {
    std::lock_guard lock(m);
    return on ? std::optional(Status{output, active}) : std::nullopt;
  }
  Identity identity() const override {
    std::lock_guard lock(m);
    return id;
  }
  std::optional<std::string> can_speak(std::string_view) override {
    std::lock_guard lock(m);
    if (check_breaks) throw std::runtime_error("the engine went away");
    return readiness;
  }
  std::optional<std::string> speak(std::string_view text, std::string_view language, std::string_view utterance,
                                   bool is_segment, std::uint32_t segment) override {
    entered.fetch_add(1);
    std::unique_lock lock(m);
    gate_cv.wait(lock, [&] { return !held; });
    spoken.push_back(std::string(text) + "|" + std::string(language) + "|" + std::string(utterance) + "|" +
                     (is_segment ? std::to_string(segment) : "whole"));
    return refusal;
  }
  std::vector<std::string> said() const {
    std::lock_guard lock(m);
    return spoken;
  }
  void set(const std::function<void(ScriptedService&)>& f) {
    {
      std::lock_guard lock(m);
      f(*this);
    }
    gate_cv.notify_all();
  }

  mutable std::mutex m;
  std::condition_variable gate_cv;
  bool on = true;
  bool active = true;
  std::optional<std::string> output = "ko";
  Identity id{1, 1};
  std::optional<std::string> readiness;
  bool check_breaks = false;  // the readiness check itself fails
  std::optional<std::string> refusal;
  bool held = false;  // speak waits while set
  std::atomic<int> entered{0};  // calls of speak begun, held or not
  std::vector<std::string> spoken;
};

// Answers every translation with a scripted text or failure; `hang` waits until cancelled.
class ScriptedClient final : public translation::MtClient {
 public:
  boost::asio::awaitable<std::expected<std::string, MtFailure>> translate(std::string text, std::string source,
                                                                          std::string target,
                                                                          runtime::CancellationToken cancel) override {
    calls.fetch_add(1);
    {
      std::lock_guard lock(m);
      asked.push_back(source + "->" + target + ":" + text);
    }
    if (hang) {
      co_await cancel.cancelled();
      co_return std::unexpected(MtFailure{MtFailure::Kind::Cancelled, "cancelled"});
    }
    if (hold) {
      // Answers once released (or ends when the call is cancelled).
      auto relay = cancel.on_cancel([r = release] { r.cancel(); });
      co_await release.cancelled();
      if (cancel.is_cancelled()) co_return std::unexpected(MtFailure{MtFailure::Kind::Cancelled, "cancelled"});
    }
    co_return answer;
  }
  boost::asio::awaitable<std::expected<translation::SegmentTranslation, MtFailure>> translate_segment(
      std::string, std::string, std::string, std::optional<std::string>, std::uint64_t, runtime::CancellationToken,
      std::optional<translation::TermPairs>) override {
    co_return std::unexpected(MtFailure{MtFailure::Kind::Router, "not used"});
  }
  std::atomic<int> calls{0};
  std::mutex m;
  std::vector<std::string> asked;
  std::expected<std::string, MtFailure> answer = std::string("안녕하세요");
  bool hang = false;
  bool hold = false;
  runtime::CancellationToken release;
};

class KeptQueue final : public VoiceOutQueue {
 public:
  std::uint64_t epoch() const override { return current_epoch.load(); }
  void enqueue_text(std::string_view text, std::string_view language) override {
    std::lock_guard lock(m);
    texts.push_back(std::string(text) + "|" + std::string(language));
  }
  std::vector<std::string> taken() const {
    std::lock_guard lock(m);
    return texts;
  }
  std::atomic<std::uint64_t> current_epoch{3};
  mutable std::mutex m;
  std::vector<std::string> texts;
};

class VoiceOutSessionsTest : public ::testing::Test {
 public:
  VoiceOutSessionsTest() : rt_(std::move(*runtime::Runtime::create())) {}
  ~VoiceOutSessionsTest() override {
    for (auto id : started_) sessions_.end_session(id);
  }

  VoiceOutHost host_with(std::function<std::shared_ptr<VoiceOutService>()> service) {
    return VoiceOutHost{events_, std::move(service)};
  }
  VoiceOutHost host() {
    return host_with([s = service_] { return s; });
  }
  // A host that offers no service until offer_late_service().
  VoiceOutHost late_host() {
    return host_with([this]() -> std::shared_ptr<VoiceOutService> {
      std::lock_guard lock(late_m_);
      return late_;
    });
  }
  void offer_late_service() {
    std::lock_guard lock(late_m_);
    late_ = service_;
  }
  SessionPorts ports() {
    SessionPorts p;
    p.runtime = rt_.get();
    p.client = client_;
    p.queue = queue_;
    p.quota_held = [this] { return quota_held_.load(); };
    p.time = time_;
    return p;
  }
  std::uint64_t start(const VoiceOutHost& h) {
    auto id = sessions_.start_session(h, ports());
    started_.push_back(id);
    return id;
  }
  std::chrono::milliseconds now() const { return time_->monotonic(); }

  std::unique_ptr<runtime::Runtime> rt_;
  VoiceOutSessions sessions_;
  std::shared_ptr<SessionEvents> events_ = std::make_shared<SessionEvents>();
  std::shared_ptr<ScriptedService> service_ = std::make_shared<ScriptedService>();
  std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>();
  std::shared_ptr<KeptQueue> queue_ = std::make_shared<KeptQueue>();
  std::shared_ptr<host::ManualTime> time_ = std::make_shared<host::ManualTime>(1'700'000'000);
  std::atomic<bool> quota_held_{false};
  std::vector<std::uint64_t> started_;
  std::mutex late_m_;
  std::shared_ptr<VoiceOutService> late_;
};

TEST_F(VoiceOutSessionsTest, SessionIdsCountFromOne) {
  VoiceOutSessions fresh;
  EXPECT_EQ(fresh.start_session(host(), {}), 1U);
  EXPECT_EQ(fresh.start_session(host(), {}), 2U);
  fresh.end_session(2);
}

// A final that needs a binding translation: each way it can end.
TEST_F(VoiceOutSessionsTest, BindingTranslationOutcomes) {
  struct Case {
    const char* name;
    std::function<void(VoiceOutSessionsTest&)> script;
    std::vector<std::string> spoken;
    std::vector<std::string> events;
    int translations;
  } cases[] = {
      {"translated and spoken in the output language", [](auto&) {}, {"안녕하세요|ko|u1|whole"}, {}, 1},
      {"the service cannot speak the language",
       [](auto& t) { t.service_->set([](auto& s) { s.readiness = "unsupported_language"; }); },
       {},
       {R"(tts-session-skip {"reason":"unsupported_language","utterance_id":"u1"})"},
       0},
      {"the readiness check itself fails",
       [](auto& t) { t.service_->set([](auto& s) { s.check_breaks = true; }); },
       {},
       {R"(tts-session-skip {"reason":"unloaded","utterance_id":"u1"})"},
       0},
      {"the quota is exhausted upstream: quota held",
       [](auto& t) {
         t.client_->answer = std::unexpected(MtFailure{MtFailure::Kind::Router, "[mt:quota_exceeded] limit"});
       },
       {},
       {R"(tts-session-skip {"reason":"quota_held","utterance_id":"u1"})"},
       1},
      {"a blank translation", [](auto& t) { t.client_->answer = std::string("  "); },
       {},
       {R"(tts-session-skip {"reason":"mt_failed","utterance_id":"u1"})"},
       1},
      {"the quota hold is in force: no translation at all", [](auto& t) { t.quota_held_ = true; },
       {},
       {R"(tts-session-skip {"reason":"quota_held","utterance_id":"u1"})"},
       0},
      {"the service refuses while speaking", [](auto& t) { t.service_->set([](auto& s) { s.refusal = "busy"; }); },
       {"안녕하세요|ko|u1|whole"},
       {R"(tts-session-skip {"reason":"busy","utterance_id":"u1"})"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_ = std::make_shared<SessionEvents>();
    service_ = std::make_shared<ScriptedService>();
    client_ = std::make_shared<ScriptedClient>();
    quota_held_ = false;
    c.script(*this);
    const auto h = host();
    start(h);
    sessions_.bind_final(h, "u1", "hello there", std::string("en"), std::nullopt);
    // Offered again: decided once.
    sessions_.bind_final(h, "u1", "hello there", std::string("en"), std::nullopt);
    const std::size_t want = c.spoken.size() + c.events.size();
    ASSERT_TRUE(eventually([&] { return service_->said().size() + events_->taken().size() >= want; }));
    const auto binding = sessions_.binding_for(h);
    ASSERT_TRUE(binding);
    EXPECT_TRUE(eventually([&] { return binding->waiting->load() == 0; }));
    EXPECT_EQ(service_->said(), c.spoken);
    EXPECT_EQ(events_->taken(), c.events);
    EXPECT_EQ(client_->calls.load(), c.translations);
    if (c.translations > 0) {
      EXPECT_EQ(client_->asked.front(), "en->ko:hello there");
    }
  }
}

TEST_F(VoiceOutSessionsTest, BindingTranslationTimesOutAfterEightSeconds) {
  client_->hang = true;
  const auto h = host();
  start(h);
  sessions_.bind_final(h, "u1", "hello", std::string("en"), std::nullopt);
  ASSERT_TRUE(eventually([&] { return !time_->sleeping().empty(); }));
  time_->advance(7'999ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(events_->taken().empty());
  time_->advance(2ms);
  ASSERT_TRUE(eventually([&] { return !events_->taken().empty(); }));
  EXPECT_EQ(events_->taken(), std::vector<std::string>{R"(tts-session-skip {"reason":"mt_timeout","utterance_id":"u1"})"});
  EXPECT_TRUE(service_->said().empty());
}

// Segments queue as ready jobs, claimed once each; what changed since queuing ends stale.
TEST_F(VoiceOutSessionsTest, SegmentJobs) {
  const auto h = host();
  start(h);
  sessions_.offer_segment(h, "u1", 0, "하나", "ko-KR", now());
  sessions_.offer_segment(h, "u1", 0, "하나", "ko-KR", now());  // claimed already
  sessions_.offer_segment(h, "u1", 1, "two", "en", now());      // another language: not spoken
  sessions_.offer_segment(h, "u1", 2, "  ", "ko", now());       // blank
  ASSERT_TRUE(eventually([&] { return service_->said().size() == 1; }));
  EXPECT_EQ(service_->said(), std::vector<std::string>{"하나|ko|u1|0"});

  // The service was reloaded between queuing and speaking.
  service_->set([](auto& s) { s.held = true; });
  sessions_.offer_segment(h, "u1", 3, "셋", "ko", now());
  ASSERT_TRUE(eventually([&] { return service_->entered.load() == 2; }));  // job 3 is taken and waits in speak
  sessions_.offer_segment(h, "u1", 4, "넷", "ko", now());
  service_->set([](auto& s) {
    s.id = {1, 2};
    s.held = false;
  });
  // Job 3 was past its check; job 4 was queued under the old identity.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : events_->taken()) {
      if (e.find(R"("seg_id":4)") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_EQ(events_->taken().back(), R"(tts-session-skip {"reason":"stale","seg_id":4,"utterance_id":"u1"})");

  // A refusal while speaking a segment carries its seg_id.
  service_->set([](auto& s) { s.refusal = "busy"; });
  sessions_.offer_segment(h, "u2", 7, "일곱", "ko", now());
  ASSERT_TRUE(eventually([&] {
    return events_->taken().back() == R"(tts-session-skip {"reason":"busy","seg_id":7,"utterance_id":"u2"})";
  }));
}

TEST_F(VoiceOutSessionsTest, JobOlderThanTenSecondsIsStale) {
  const auto h = host();
  start(h);
  const auto queued = now();
  service_->set([](auto& s) { s.held = true; });
  sessions_.offer_segment(h, "u1", 0, "하나", "ko", queued);  // taken at once; waits in speak
  ASSERT_TRUE(eventually([&] { return service_->entered.load() == 1; }));
  sessions_.offer_segment(h, "u1", 1, "둘", "ko", queued);
  sessions_.offer_segment(h, "u1", 2, "셋", "ko", queued + 1ms);
  time_->advance(10'001ms);  // job 1 is 10.001 s old, job 2 exactly 10 s
  service_->set([](auto& s) { s.held = false; });
  ASSERT_TRUE(eventually([&] { return service_->said().size() + events_->taken().size() == 3; }));
  EXPECT_EQ(service_->said(), (std::vector<std::string>{"하나|ko|u1|0", "셋|ko|u1|2"}));
  EXPECT_EQ(events_->taken(),
            std::vector<std::string>{R"(tts-session-skip {"reason":"stale","seg_id":1,"utterance_id":"u1"})"});
}

TEST_F(VoiceOutSessionsTest, NewSessionSupersedesTheOld) {
  const auto h = host();
  start(h);
  service_->set([](auto& s) { s.held = true; });
  sessions_.offer_segment(h, "u1", 0, "하나", "ko", now());
  ASSERT_TRUE(eventually([&] { return service_->entered.load() == 1; }));  // job 0 is taken and waits in speak
  sessions_.offer_segment(h, "u1", 1, "둘", "ko", now());
  const auto first = sessions_.binding_for(h);
  start(h);
  EXPECT_TRUE(first->cancelled->load());
  EXPECT_NE(sessions_.binding_for(h), first);
  service_->set([](auto& s) { s.held = false; });
  ASSERT_TRUE(eventually([&] { return !events_->taken().empty(); }));
  EXPECT_EQ(events_->taken(), std::vector<std::string>{
                                  R"(tts-session-skip {"reason":"stale","seg_id":1,"utterance_id":"u1"})"});
  // The new binding speaks.
  sessions_.offer_segment(h, "u1", 1, "둘", "ko", now());
  EXPECT_TRUE(eventually([&] { return service_->said().size() == 2; }));
}

TEST_F(VoiceOutSessionsTest, EndingAnOldSessionKeepsTheCurrentChannel) {
  const auto h = late_host();  // no service while the sessions start
  const auto old_id = start(h);
  const auto current = start(h);
  sessions_.end_session(old_id);
  offer_late_service();
  sessions_.offer_segment(h, "u1", 0, "하나", "ko", now());
  ASSERT_TRUE(eventually([&] { return queue_->taken().size() == 1; }));
  EXPECT_EQ(queue_->taken(), std::vector<std::string>{"하나|ko"});
  sessions_.end_session(current);
  sessions_.offer_segment(h, "u1", 1, "둘", "ko", now());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(queue_->taken().size(), 1U);
}

TEST_F(VoiceOutSessionsTest, EndingASessionUnregistersItsBindings) {
  const auto h = host();
  const auto id = start(h);
  ASSERT_TRUE(sessions_.binding_for(h));
  sessions_.end_session(id + 100);
  EXPECT_TRUE(sessions_.binding_for(h));
  sessions_.end_session(id);
  EXPECT_FALSE(sessions_.binding_for(h));
  service_->set([](auto& s) { s.on = false; });
  EXPECT_FALSE(sessions_.binding_for(h));
}

// The session road (no binding): stale and flushed messages are dropped silently.
TEST_F(VoiceOutSessionsTest, SessionChannel) {
  // The service appears after the session started: there is no binding.
  const auto h = late_host();
  start(h);
  offer_late_service();
  // Not translated, no binding: sent for translation on the channel.
  sessions_.bind_final(h, "u1", "hello", std::string("en"), std::nullopt);
  ASSERT_TRUE(eventually([&] { return queue_->taken().size() == 1; }));
  EXPECT_EQ(queue_->taken(), std::vector<std::string>{"안녕하세요|ko"});

  // A translation that finishes after a flush of voice output is not spoken.
  client_->hold = true;
  sessions_.bind_final(h, "u2", "hello again", std::string("en"), std::nullopt);
  ASSERT_TRUE(eventually([&] { return client_->calls.load() == 2; }));
  queue_->current_epoch = 4;
  client_->release.cancel();
  std::this_thread::sleep_for(50ms);
  // An inactive output drops what comes.
  service_->set([](auto& s) { s.active = false; });
  sessions_.offer_segment(h, "u4", 0, "넷", "ko", now());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(queue_->taken().size(), 1U);
  EXPECT_TRUE(events_->taken().empty());  // no skips on this road
}

TEST_F(VoiceOutSessionsTest, SessionMessageOlderThanTenSecondsIsDropped) {
  // The service appears after the session started: there is no binding.
  const auto h = late_host();
  start(h);
  offer_late_service();
  client_->hang = true;
  sessions_.bind_final(h, "u1", "hello", std::string("en"), std::nullopt);  // occupies the consumer
  // The translation's time limit is counted from when its guard sleeps, not from the call.
  const auto translation_waits = [&] { return eventually([&] { return !time_->sleeping().empty(); }); };
  ASSERT_TRUE(eventually([&] { return client_->calls.load() == 1; }));
  ASSERT_TRUE(translation_waits());
  sessions_.offer_segment(h, "u2", 0, "둘", "ko", now());  // waits behind it
  time_->advance(10'000ms);  // the first times out; the second is taken exactly 10 s old
  ASSERT_TRUE(eventually([&] { return queue_->taken().size() == 1; }));
  client_->calls = 0;
  sessions_.bind_final(h, "u3", "hello", std::string("en"), std::nullopt);
  ASSERT_TRUE(eventually([&] { return client_->calls.load() == 1; }));
  ASSERT_TRUE(translation_waits());
  sessions_.offer_segment(h, "u4", 0, "넷", "ko", now());
  time_->advance(10'001ms);  // timed out, and the waiting message is now older than 10 s
  // The consumer takes messages in order: once a fresh one is spoken, the old one was handled.
  sessions_.offer_segment(h, "u5", 0, "다섯", "ko", now());
  ASSERT_TRUE(eventually([&] { return queue_->taken().size() == 2; }));
  EXPECT_EQ(queue_->taken(), (std::vector<std::string>{"둘|ko", "다섯|ko"}));
}

}  // namespace
}  // namespace kavrel::pipeline::voice_out_lang
