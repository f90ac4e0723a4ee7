// A live line through the router and the real cloud client, against the stand-in on 127.0.0.1
// that takes each translation request and never answers it (then answers again), and against a
// port nobody listens on: this computer's translator (scripted) takes the line over.

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/runtime.h"
#include "devcloud/translate_routes.h"
#include "engine/host/time_source.h"
#include "engine/mt/cloud/cloud_mt.h"
#include "engine/mt/quota_hold.h"
#include "engine/mt/router/router.h"
#include "engine/mt/router/service_health.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/two_workers.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/mt/scripted_translators.h"
#include "tests/support/mt/stand_in_client.h"

namespace kavrel::mt {
namespace {

using namespace std::chrono_literals;
namespace dt = devcloud::translate_routes;

// A port on 127.0.0.1 that refuses connections: bound once for a free number, then closed.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// What the memories of the service told their listeners, in order, while it is kept.
class Told {
 public:
  Told()
      : listening_(ServiceHealth::listen([this](bool answering) {
          std::lock_guard lock(m_);
          told_.push_back(answering);
        })) {}
  std::vector<bool> now() const {
    std::lock_guard lock(m_);
    return told_;
  }

 private:
  mutable std::mutex m_;
  std::vector<bool> told_;
  std::shared_ptr<void> listening_;
};

class LiveLine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = devcloud::testing::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    devcloud.emplace(std::move(*started));
    rt = kavrel::test::two_workers("live-line-test");
  }

  // The router over a cloud client of `translate_url` on the system clock (its time-outs and
  // waits are real), the breaker on the test's clock; `request_timeout` is the client's own.
  // With `shared`, the router keeps that memory of the service (as every road does), else one
  // of its own.
  std::unique_ptr<MtRouter> make_router(const std::string& translate_url, std::chrono::milliseconds request_timeout,
                                        bool with_model = true, std::shared_ptr<ServiceHealth> shared = nullptr) {
    auto made = test::stand_in_client(translate_url, devcloud->base_url() + kHealth, *rt, host::system_time(),
                                      request_timeout);
    EXPECT_TRUE(made) << made.error();
    if (!made) return nullptr;
    RouterDeps deps;
    deps.cloud = *made;
    deps.time = router_time;
    deps.blocking = rt.get();
    deps.health = std::move(shared);
    auto made_router = std::make_unique<MtRouter>(HybridConfig{}, std::move(deps));
    made_router->set_mode(MtMode::CloudFirst);
    if (with_model) made_router->set_local(local);
    return made_router;
  }
  void build(const std::string& translate_url, std::chrono::milliseconds request_timeout, bool with_model = true) {
    router = make_router(translate_url, request_timeout, with_model);
    ASSERT_TRUE(router);
  }
  std::string service_url() { return devcloud->base_url() + dt::kTranslatePath; }

  // The stand-in takes every translation request and health call and answers none of them in a
  // test's time (as a stopped service does).
  void hang() {
    devcloud->server().route("POST", dt::kTranslatePath, devcloud::respond(200, {}, R"({"translated_text":"late"})", 10min));
    devcloud->server().route("GET", kHealth, devcloud::respond(200, {}, R"({"status":"ok"})", 10min));
  }
  void answer_again() {
    devcloud->server().route("POST", dt::kTranslatePath,
                             devcloud::respond(200, {}, R"({"translated_text":"from the service"})"));
    devcloud->server().route("GET", kHealth, devcloud::respond(200, {}, R"({"status":"ok"})"));
  }
  static constexpr const char* kHealth = "/api/health";
  std::size_t health_calls() {
    std::size_t n = 0;
    for (const auto& r : devcloud->server().requests()) n += r.path == kHealth ? 1 : 0;
    return n;
  }
  std::size_t translate_requests() {
    std::size_t n = 0;
    for (const auto& r : devcloud->server().requests()) n += r.path == dt::kTranslatePath ? 1 : 0;
    return n;
  }
  // The translation requests that reached the stand-in with `text` in their body.
  std::size_t requests_with(const std::string& text) {
    std::size_t n = 0;
    for (const auto& r : devcloud->server().requests())
      n += r.path == dt::kTranslatePath && r.body.find("\"" + text + "\"") != std::string::npos ? 1 : 0;
    return n;
  }
  // Waits (a generous bound, for a loaded machine) until `done` holds.
  static bool until(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms)) {
      if (done()) return true;
    }
    return done();
  }

  // Waits until the watch of the held-back lines sleeps toward its next copy: time moved before
  // it began that sleep would not wake it.
  bool watch_sleeps() const {
    return until([&] {
      const auto asleep = router_time->sleeping();
      return std::ranges::find(asleep, std::chrono::duration_cast<host::TimeSource::Duration>(kProbeGap)) != asleep.end();
    });
  }

  std::expected<TranslationResult, MtError> translate(bool live = true) { return translate_on(*router, "hello", live); }
  std::expected<TranslationResult, MtError> translate_on(MtRouter& on, const std::string& text, bool live = true) {
    TranslationRequest r;
    r.text = text;
    r.source = "en";
    r.target = "es";
    r.live = live;
    auto handle = rt->spawn(on.translate(std::move(r)));
    EXPECT_TRUE(handle.wait_for(devcloud::testing::kWait)) << "the translation did not end";
    auto got = handle.join();
    EXPECT_TRUE(got.has_value());
    return std::move(*got);
  }
  Circuit circuit() const { return router->http_breaker().snapshot().circuit; }
  static Circuit circuit_of(MtRouter& r) { return r.http_breaker().snapshot().circuit; }

  std::optional<devcloud::testing::DevcloudHandle> devcloud;
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<host::ManualTime> router_time = std::make_shared<host::ManualTime>(1'700'000'000);
  std::shared_ptr<test::ScriptedLocal> local = std::make_shared<test::ScriptedLocal>();
  std::unique_ptr<MtRouter> router;
};

TEST_F(LiveLine, OnceALiveLineWentUnansweredEveryRoadsLiveLinesGoHereUntilTheServiceAnswersItsHealthCall) {
  // The client's own time-out is far beyond the test's wait: only the live line's time ends an
  // attempt. The session's router and the typed lines' router share the one memory of the service.
  auto health = std::make_shared<ServiceHealth>(router_time);
  auto spoken = make_router(service_url(), 60s, true, health);
  auto typed = make_router(service_url(), 60s, true, health);
  ASSERT_TRUE(spoken && typed);
  Told told;
  const auto told_now = [&] { return told.now(); };

  // While the service answers in time, the lines are its own.
  answer_again();
  auto answered = translate_on(*spoken, "while it answers");
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_TRUE(answered->cloud);
  EXPECT_EQ(local->calls(), 0);
  EXPECT_FALSE(health->holds_live_lines());

  // The service hangs: the first live line waits its time, then is translated here; the health
  // call sent then goes unanswered too, and the service is not answering.
  hang();
  auto first = translate_on(*spoken, "first line");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->text, "local(es):first line");
  EXPECT_EQ(first->fallback_reason, FallbackReason::Timeout);
  EXPECT_EQ(requests_with("first line"), 1u);
  ASSERT_TRUE(until([&] { return health->holds_live_lines(); }));
  EXPECT_EQ(health_calls(), 1u);
  EXPECT_EQ(told_now(), std::vector<bool>{false});

  // The next typed line is translated here without asking the service.
  auto typed_line = translate_on(*typed, "typed line");
  ASSERT_TRUE(typed_line) << typed_line.error().text();
  EXPECT_EQ(typed_line->text, "local(es):typed line");
  EXPECT_EQ(typed_line->fallback_reason, FallbackReason::CircuitOpen);
  EXPECT_FALSE(typed_line->cloud);

  // A Stop and a Start: the new session's router remembers the hung service as well.
  spoken.reset();
  auto restarted = make_router(service_url(), 60s, true, health);
  ASSERT_TRUE(restarted);
  auto after_start = translate_on(*restarted, "after the start");
  ASSERT_TRUE(after_start) << after_start.error().text();
  EXPECT_EQ(after_start->fallback_reason, FallbackReason::CircuitOpen);
  // The breaker counted the one unanswered line; no half-open ever spends a player's line.
  EXPECT_EQ(restarted->http_breaker().snapshot().failure_count, 1u);
  EXPECT_EQ(restarted->http_breaker().snapshot().circuit, Circuit::Closed);

  // In the background, with no line said or typed, the health call asks the service again once
  // the probes' gap has passed since it stopped answering; it ends unanswered at its time.
  EXPECT_EQ(health_calls(), 1u) << "no probe before the gap";
  ASSERT_TRUE(watch_sleeps());
  router_time->advance(kProbeGap);
  ASSERT_TRUE(until([&] { return health_calls() == 2; }));
  EXPECT_TRUE(health->probing());

  // The service answers again: a line said meanwhile is still translated here, without asking
  // it; with no line waiting, the next probe comes twice the gap after the last, is answered,
  // and from then on the lines are the service's again.
  answer_again();
  auto while_back = translate_on(*typed, "while it is back");
  ASSERT_TRUE(while_back) << while_back.error().text();
  EXPECT_EQ(while_back->fallback_reason, FallbackReason::CircuitOpen);
  ASSERT_TRUE(until([&] { return !health->probing(); }));
  EXPECT_TRUE(health->holds_live_lines());
  EXPECT_EQ(health->probe_gap(), 2 * kProbeGap);
  ASSERT_TRUE(watch_sleeps());
  router_time->advance(kProbeGap);
  ASSERT_TRUE(watch_sleeps());
  EXPECT_EQ(health_calls(), 2u) << "no probe before the doubled gap";
  router_time->advance(kProbeGap);
  ASSERT_TRUE(until([&] { return !health->holds_live_lines(); }));
  EXPECT_EQ(health_calls(), 3u);
  EXPECT_EQ(told_now(), (std::vector<bool>{false, true}));
  const int here = local->calls();
  auto back = translate_on(*restarted, "back");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->text, "from the service");
  EXPECT_TRUE(back->cloud);
  EXPECT_EQ(back->fallback_reason, std::nullopt);
  EXPECT_EQ(local->calls(), here);

  // The probes were health calls, one at a time; no line held back was sent, nor the line left
  // unanswered again.
  EXPECT_EQ(requests_with("first line"), 1u);
  EXPECT_EQ(requests_with("typed line"), 0u);
  EXPECT_EQ(requests_with("after the start"), 0u);
  EXPECT_EQ(requests_with("while it is back"), 0u);
}

// The probe that is answered closes a breaker that the failures of the hang opened: the service
// answers again, and no line is kept from it for the breaker's time.
TEST_F(LiveLine, TheAnsweredProbeClosesAnOpenBreaker) {
  auto health = std::make_shared<ServiceHealth>(router_time);
  auto spoken = make_router(service_url(), 60s, true, health);
  ASSERT_TRUE(spoken);
  hang();
  ASSERT_TRUE(translate_on(*spoken, "first line"));
  ASSERT_TRUE(until([&] { return health->holds_live_lines(); }));
  for (int i = 0; i < 5; ++i) spoken->http_breaker().record_failure();
  ASSERT_EQ(circuit_of(*spoken), Circuit::Open);
  answer_again();
  ASSERT_TRUE(watch_sleeps());
  router_time->advance(kProbeGap);
  ASSERT_TRUE(until([&] { return !health->holds_live_lines(); }));
  EXPECT_EQ(circuit_of(*spoken), Circuit::Closed);
  auto back = translate_on(*spoken, "back");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(back->cloud);
}

TEST_F(LiveLine, EveryRoadsFailuresCountInTheOneBreakerOfTheService) {
  // A port that refuses connections and no translator here: each request is the service's
  // failure, counted in the breaker the session's and the typed lines' routers share.
  const std::string nobody = "http://127.0.0.1:" + std::to_string(closed_port()) + dt::kTranslatePath;
  auto health = std::make_shared<ServiceHealth>(router_time);
  auto spoken = make_router(nobody, 5s, false, health);
  auto typed = make_router(nobody, 5s, false, health);
  ASSERT_TRUE(spoken && typed);
  for (int i = 0; i < 5; ++i) {
    auto got = translate_on(i % 2 == 0 ? *spoken : *typed, "hello", false);
    ASSERT_FALSE(got);
  }
  EXPECT_EQ(spoken->http_breaker().snapshot().circuit, Circuit::Open);
  EXPECT_EQ(typed->http_breaker().snapshot().circuit, Circuit::Open);
  testing::CapturedLog log(log::Level::warn);
  EXPECT_FALSE(translate_on(*typed, "hello", false));
  EXPECT_TRUE(log.contains("HTTP circuit breaker open and nothing here translates the pair: the line waits for the service"));
  // One memory per service address in the process.
  EXPECT_EQ(ServiceHealth::of(nobody), ServiceHealth::of(nobody));
  EXPECT_NE(ServiceHealth::of(nobody), ServiceHealth::of(service_url()));
}

// A live line with no translator here waits for the service alone; once it has waited a line's
// time the service counts as not answering for every road (the listeners are told), and once the
// service answers the line gets its translation and the service counts as answering again.
TEST_F(LiveLine, ALiveLineWithNoTranslatorHereTellsInALinesTimeThatTheServiceIsNotAnswering) {
  const struct {
    const char* name;
    bool with_model;
  } rows[] = {{"no translator here at all", false}, {"a translator here, not for the pair", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto health = std::make_shared<ServiceHealth>(router_time);
    // The client's attempts end in 2 s each: one after the service answers again is answered.
    auto spoken = make_router(service_url(), 2s, row.with_model, health);
    ASSERT_TRUE(spoken);
    local->serves_pair = false;
    Told told;
    const auto told_now = [&] { return told.now(); };
    hang();
    TranslationRequest r;
    r.text = "a line";
    r.source = "en";
    r.target = "es";
    r.live = true;
    auto handle = rt->spawn(spoken->translate(std::move(r)));
    ASSERT_TRUE(until([&] {
      const auto asleep = router_time->sleeping();
      return std::ranges::find(asleep, std::chrono::duration_cast<host::TimeSource::Duration>(kUnansweredTime)) !=
             asleep.end();
    }));
    router_time->advance(kUnansweredTime - 1ms);
    EXPECT_FALSE(health->holds_live_lines()) << "not before the line's time";
    router_time->advance(1ms);
    ASSERT_TRUE(until([&] { return health->holds_live_lines(); }));
    EXPECT_EQ(told_now(), std::vector<bool>{false});
    EXPECT_FALSE(handle.wait_for(10ms)) << "the line still waits for the service";

    answer_again();
    ASSERT_TRUE(handle.wait_for(devcloud::testing::kWait)) << "the translation did not end";
    auto got = handle.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(*got) << got->error().text();
    EXPECT_EQ((*got)->text, "from the service");
    EXPECT_FALSE((*got)->fallback_reason.has_value());
    EXPECT_FALSE(health->holds_live_lines());
    EXPECT_EQ(told_now(), (std::vector<bool>{false, true}));
    EXPECT_EQ(local->calls(), 0);
  }
}

TEST_F(LiveLine, ALoneSlowAnswerStaysTheServicesWhereThisComputerCannotServeTheLine) {
  // The request that is not a live line, and the live line whose pair no model here
  // translates: the client's own time-out, and no local translation. The service is known not to
  // answer: the request is tried once, not retried (the watch asks the service again).
  const struct {
    const char* name;
    bool live;
    bool serves_pair;
  } rows[] = {{"not live", false, true}, {"pair not translated here", true, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(build(service_url(), 200ms));
    hang();
    // A live line has gone unanswered already: that holds back only the live lines this
    // computer translates.
    local->serves_pair = true;
    auto unanswered = translate();
    ASSERT_TRUE(unanswered) << unanswered.error().text();
    EXPECT_EQ(unanswered->fallback_reason, FallbackReason::Timeout);
    ASSERT_TRUE(until([&] { return router->health()->holds_live_lines(); }));
    local->serves_pair = row.serves_pair;
    const int here = local->calls();
    const std::size_t before = translate_requests();
    auto got = translate(row.live);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Cloud MT error: Request timed out: Timeout after 0 retries");
    EXPECT_EQ(translate_requests() - before, 1u);
    EXPECT_EQ(local->calls(), here);
  }
}

// A service that cannot be reached (here: it says it is unavailable) is noticed by the first line
// that finds it so, on every road; while it is so each line is tried once, and the watch asks it
// again with a copy of that line, with no line said, until it answers, whereupon every road
// learns that it answers.
TEST_F(LiveLine, AnUnreachableServiceIsNoticedAtOnceAndAskedAgainUntilItAnswers) {
  const struct {
    const char* name;
    bool with_model;
  } rows[] = {{"no translator here", false}, {"a translator here, not for the pair", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto health = std::make_shared<ServiceHealth>(router_time);
    auto spoken = make_router(service_url(), 5s, row.with_model, health);
    auto typed = make_router(service_url(), 5s, row.with_model, health);
    ASSERT_TRUE(spoken && typed);
    local->serves_pair = false;
    Told told;
    const auto told_now = [&] { return told.now(); };
    devcloud->server().route("POST", dt::kTranslatePath, devcloud::respond(503, {}, ""));
    // The lines of this row.
    const std::string first_line = std::string(row.name) + ": first line";
    const std::string second_line = std::string(row.name) + ": second line";

    // The first line finds it unreachable after the client's tries, and says so: not a pair
    // nobody translates. It waits for the service (as the session's line does), so the watch
    // keeps its quickest pace.
    const auto waits = health->line_waits();
    auto first = translate_on(*spoken, first_line);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), MtError(MtError::Kind::CloudMt, "Service unavailable"));
    EXPECT_EQ(requests_with(first_line), 4u);
    EXPECT_FALSE(health->answering());
    EXPECT_EQ(told_now(), std::vector<bool>{false});
    // The next, on another road, is tried once.
    auto second = translate_on(*typed, second_line);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), MtError(MtError::Kind::CloudMt, "Service unavailable"));
    EXPECT_EQ(requests_with(second_line), 1u);
    EXPECT_EQ(local->calls(), 0);

    // The watch asks again at its pace, unanswered, and again, until the service answers.
    ASSERT_TRUE(watch_sleeps());
    router_time->advance(kProbeGap);
    ASSERT_TRUE(until([&] { return requests_with(first_line) == 5 && !health->probing(); }));
    EXPECT_FALSE(health->answering());
    answer_again();
    ASSERT_TRUE(watch_sleeps());
    router_time->advance(kProbeGap);
    ASSERT_TRUE(until([&] { return health->answering(); }));
    EXPECT_EQ(requests_with(first_line), 6u);
    EXPECT_EQ(told_now(), (std::vector<bool>{false, true}));
    auto back = translate_on(*typed, "back");
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->text, "from the service");
    EXPECT_EQ(requests_with(second_line), 1u) << "no line is asked again by the router itself";
  }
}

// The service answers that its model failed on a text (as the stand-in does for a translation
// that repeated itself), at once or after the live line's time: it answers, so nothing says it
// is not answering, and the text is sent to it once, whoever asks again (the same line said or
// typed again, a watch, another road), with no probe of it while nothing waits.
TEST_F(LiveLine, ATextTheServiceRefusedIsSentOnceAndTheServiceStillAnswers) {
  const struct {
    const char* name;
    std::chrono::milliseconds after;  // the stand-in's decoding time
    bool serves_pair;
    bool says_here;  // the line is translated here
  } rows[] = {
      {"refused at once, a translator here", 0ms, true, true},
      {"refused after the live line's time, a translator here", kLiveCloudTime + 1500ms, true, true},
      {"refused at once, no translator here", 0ms, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto health = std::make_shared<ServiceHealth>(router_time);
    auto spoken = make_router(service_url(), 60s, row.serves_pair, health);
    auto typed = make_router(service_url(), 60s, row.serves_pair, health);
    ASSERT_TRUE(spoken && typed);
    Told told;
    const std::string text = std::string("Vorsicht! ") + row.name;
    devcloud->server().route(
        "POST", dt::kTranslatePath,
        [inner = devcloud::respond(500, {}, R"({"detail":{"code":"TRANSLATION_FAILED","message":"The translation repeated itself"}})",
                                   row.after),
         answer = devcloud::respond(200, {}, R"({"translated_text":"from the service"})"), text](const auto& request) {
          return request.body.find(text) != std::string::npos ? inner(request) : answer(request);
        });
    const std::size_t health_before = health_calls();

    auto first = translate_on(*spoken, text);
    EXPECT_EQ(first.has_value(), row.says_here) << (first ? first->text : first.error().text());
    // The text reaches the stand-in once; the live line's time running out before a slow answer
    // sends the health call, which is answered.
    ASSERT_TRUE(until([&] { return requests_with(text) == 1u; }));
    const bool slow = row.after > kLiveCloudTime;
    if (slow) {
      ASSERT_TRUE(until([&] { return health_calls() > health_before; }));
    }
    // The clock moves on a minute: nothing asks the service meanwhile.
    for (int i = 0; i < 60; ++i) router_time->advance(kProbeGap);
    EXPECT_EQ(requests_with(text), 1u);
    if (!slow) {
      // Said again and typed again: its refusal is known, and it is not asked again. (A slow
      // refusal came after the line's time and was never heard: the next saying asks once.)
      auto again = translate_on(*spoken, text);
      EXPECT_EQ(again.has_value(), row.says_here);
      auto typed_again = translate_on(*typed, text);
      EXPECT_EQ(typed_again.has_value(), row.says_here);
      EXPECT_EQ(requests_with(text), 1u);
      EXPECT_EQ(spoken->http_breaker().snapshot().failure_count, 0u) << "a refusal is no failure";
    }
    auto other = translate_on(*typed, "another line");
    ASSERT_TRUE(other) << other.error().text();
    EXPECT_TRUE(other->cloud) << "the service answers its other lines";
    EXPECT_TRUE(health->answering());
    EXPECT_TRUE(told.now().empty()) << "nothing said the service was not answering";
    EXPECT_EQ(requests_with(text), 1u);
  }
}

// The watch's pace: one probe a probes' gap after the service stopped answering, then, while no
// line waits, a pause that doubles after each probe up to a minute; a line that waits brings the
// gap back to the quickest until it no longer waits.
TEST(ServiceWatch, ThePauseDoublesUpToAMinuteWhileNoLineWaitsAndStaysQuickWhileOneDoes) {
  auto time = std::make_shared<host::ManualTime>(1'700'000'000);
  auto rt = kavrel::test::two_workers("service-watch-test");
  auto health = std::make_shared<ServiceHealth>(time);
  std::mutex m;
  std::vector<std::chrono::milliseconds> asked;
  Probe probe = [&]() -> boost::asio::awaitable<bool> {
    std::lock_guard lock(m);
    asked.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(time->monotonic()));
    co_return false;
  };
  const auto probes = [&] {
    std::lock_guard lock(m);
    return asked;
  };
  const auto asleep = [&] {
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(1ms)) {
      if (!time->sleeping().empty()) return true;
    }
    return false;
  };
  // Moves the clock a second at a time for `seconds`, each time once the watch sleeps again.
  const auto run_for = [&](int seconds) {
    for (int i = 0; i < seconds; ++i) {
      if (!asleep()) return false;
      time->advance(1s);
    }
    return asleep();
  };
  health->unreachable();
  ASSERT_TRUE(health->start_watch());
  auto watch = rt->spawn(keep_asking(health, probe));
  ASSERT_TRUE(run_for(190));
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(probes(), (std::vector<ms>{1s, 3s, 7s, 15s, 31s, 63s, 123s, 183s}));
  EXPECT_EQ(health->probe_gap(), kLongestProbeGap);
  // A line waits: the next probe within the gap, then one each gap while it waits.
  {
    const auto waits = health->line_waits();
    EXPECT_EQ(health->lines_waiting(), 1u);
    ASSERT_TRUE(run_for(4));
    EXPECT_EQ(probes().size(), 12u);
    EXPECT_EQ(probes().back(), 194s);
  }
  // It no longer waits: the pause doubles again.
  EXPECT_EQ(health->lines_waiting(), 0u);
  ASSERT_TRUE(run_for(5));
  const auto after = probes();
  ASSERT_EQ(after.size(), 14u);
  EXPECT_EQ(std::vector<ms>(after.end() - 2, after.end()), (std::vector<ms>{195s, 197s}));
  // The service answers another request: the watch ends.
  health->answered();
  time->advance(1s);
  EXPECT_TRUE(watch.wait_for(devcloud::testing::kWait));
}

TEST_F(LiveLine, ARefusedConnectionIsNotRetriedWhileThisComputerTranslatesThePair) {
  const std::string nobody = "http://127.0.0.1:" + std::to_string(closed_port()) + dt::kTranslatePath;
  const struct {
    const char* name;
    bool with_model;
    std::size_t attempts;
  } rows[] = {{"with a model", true, 1}, {"without one", false, 4}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(build(nobody, 5s, row.with_model));
    testing::CapturedLog log(log::Level::info);
    auto got = translate();
    std::size_t attempts = 0;
    for (const auto& line : log.snapshot()) attempts += line.find("Cloud MT request failed (attempt") != std::string::npos;
    EXPECT_EQ(attempts, row.attempts);
    if (row.with_model) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->fallback_reason, FallbackReason::ServiceUnavailable);
      EXPECT_FALSE(log.contains("Cloud MT retry attempt"));
    } else {
      // Nothing here for the pair: the line waits for the service, as one it could not reach.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), MtError(MtError::Kind::CloudMt, "Service unavailable"));
      EXPECT_FALSE(router->health()->answering());
    }
  }
}

}  // namespace
}  // namespace kavrel::mt
