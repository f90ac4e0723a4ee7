// The application's game detection service: what reaches the front end and the engine.

#include <atomic>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/game/detection_service.h"

namespace kavrel::client::game {
namespace {

using kavrel::game::detection::ProcessReading;
using nlohmann::json;

// Runs the detection service against a host that records events and engine calls as lines of text,
// and against a process list the test controls. A poll yields detector events; changed() turns
// them into front-end events and into work that reads the engine's settings and status and then
// names the game with session.set_game. Tests that poll by hand call drain() to let that work
// finish before they look. Tests that call start() share the host with a running loop and wait for
// single lines instead. The host's mutex guards the recorded lines.
class FakeHost : public GameHost {
 public:
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard held(m_);
    // The JSON type keeps object keys sorted, so whole lines can be compared as text whatever
    // order the service adds its fields in.
    seen_.push_back(std::string(event) + " " + payload.dump());
    cv_.notify_all();
  }
  // Answers by operation name: settings from mode, status from status_reply or else from enabled,
  // and anything else as a naming of the game, which fails on request. The call is recorded before
  // it is answered, so a refused naming leaves its line too.
  std::expected<json, std::string> invoke(std::string op, json args) override {
    std::lock_guard held(m_);
    seen_.push_back(op + " " + args.dump());
    cv_.notify_all();
    if (op == "npc.settings") return json{{"activation_mode", mode}, {"auto_download", true}, {"manual_enabled", false}};
    if (op == "npc.status") {
      if (status_reply) return *status_reply;
      return json{{"enabled", enabled}};
    }
    if (fail_set_game) return std::unexpected(std::string("engine says no"));
    return json{{"domain", "gaming"}};
  }
  // Empties the record, so the next take holds only what came after. A wait_for on a line already
  // taken blocks until that line is recorded again.
  std::vector<std::string> take() {
    std::lock_guard held(m_);
    return std::exchange(seen_, {});
  }
  // Searches everything recorded since the last take, so a line that arrived before the call
  // counts as well. The wait has no time limit of its own, so the expected text must match the
  // dump exactly.
  void wait_for(const std::string& line) {
    std::unique_lock held(m_);
    cv_.wait(held, [&] { return std::find(seen_.begin(), seen_.end(), line) != seen_.end(); });
  }

  // invoke reads these fields under the mutex, but the tests write them without it. Change them
  // only while no service work is running, for example after drain().
  std::string mode = "auto";
  bool enabled = false;
  bool fail_set_game = false;
  // The outer optional says whether the status answer is replaced at all; the inner value is then
  // either a document or an engine error.
  std::optional<std::expected<json, std::string>> status_reply;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// The detector's callback reads this list, possibly on the poll thread, while the test changes it,
// so both sides take the mutex.
struct Processes {
  std::mutex m;
  std::vector<ProcessReading> procs;
};

class Service : public ::testing::Test {
 protected:
  // Has to stand above service, whose initialiser copies the pointer into the detector's callback.
  // The shared ownership keeps the list alive for as long as the callback exists.
  std::shared_ptr<Processes> machine = std::make_shared<Processes>();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  GameDetectionService service{std::make_unique<GameDetector>([m = machine] {
    std::lock_guard held(m->m);
    return m->procs;
  })};

  void run(std::string name, std::uint32_t pid) {
    std::lock_guard held(machine->m);
    // 100 << 20 is 104857600 bytes, or 100 MiB.
    machine->procs.push_back({pid, std::move(name), std::nullopt, 100 << 20, 0.0});
  }
  void clear() {
    std::lock_guard held(machine->m);
    machine->procs.clear();
  }
  // One poll as the poll thread makes it.
  void poll() {
    // changed() is called while the detector is held, so the events and the current game it
    // receives belong to the same state.
    service.with_detector([&](GameDetector& d) {
      auto out = d.poll();
      service.changed(out, d.current_game(), d.manual_game().has_value());
      return 0;
    });
    // Lets the engine work of this poll finish, so the caller can check the record and the
    // service's state at once.
    service.drain();
  }
};

TEST_F(Service, AGameChangeReachesTheFrontEndInOrderThenIsNamedOnce) {
  service.install_host(host);
  run("cs2.exe", 10);
  poll();
  // Drops the lines of the first game, so that only the change from one game to the other is
  // compared.
  host->take();
  clear();
  run("valorant.exe", 20);
  poll();
  // The stop comes before the start, the overlay lines follow in that same order, and the engine's
  // state is read before the naming. The poll brings two events but only one session.set_game, for
  // the game that is current at the end.
  const std::vector<std::string> want = {
      R"(game-detection-event {"display_name":"Counter-Strike 2","duration_secs":0,"game_id":"csgo","type":"game_stopped"})",
      R"(game-detection-event {"display_name":"VALORANT","game_id":"valorant","pid":20,"process_name":"valorant.exe","type":"game_started"})",
      "gaming-overlay-active false",
      "gaming-overlay-active true",
      "npc.settings null",
      "npc.status null",
      R"(session.set_game {"display_name":"VALORANT","exe":"valorant.exe","gaming":true,"id":"valorant","manual":false,"pid":20})",
  };
  auto got = host->take();
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]);
  EXPECT_EQ(service.engine_game_id(), std::optional<std::string>("valorant"));
  // The status answer said false, yet the switch ends up true: with automatic activation a running
  // game means gaming.
  EXPECT_TRUE(service.engine_switch());
}

TEST_F(Service, ManualActivationFollowsTheEngineSwitchAndAStoppedGameIsNamedAsNone) {
  service.install_host(host);
  // With manual activation the gaming field follows the engine's own switch, which is false here,
  // although a game is running.
  host->mode = "manual";
  run("valorant.exe", 20);
  poll();
  EXPECT_EQ(host->take().back(),
            R"(session.set_game {"display_name":"VALORANT","exe":"valorant.exe","gaming":false,"id":"valorant","manual":false,"pid":20})");
  host->mode = "auto";
  clear();
  poll();
  // Without a game the id is null and the name and process fields are left out.
  EXPECT_EQ(host->take().back(), R"(session.set_game {"gaming":false,"id":null,"manual":false})");
  EXPECT_EQ(service.engine_game_id(), std::nullopt);
}

TEST_F(Service, TheSameDocumentIsNotSentTwiceButAResyncAlwaysSendsAndAFailureIsRetried) {
  service.install_host(host);
  run("valorant.exe", 20);
  host->fail_set_game = true;
  poll();
  // A refused naming is not remembered as the engine's game.
  EXPECT_EQ(service.engine_game_id(), std::nullopt);
  host->fail_set_game = false;
  service.resync();
  service.drain();
  EXPECT_EQ(service.engine_game_id(), std::optional<std::string>("valorant"));
  host->take();
  service.resync();
  service.drain();
  EXPECT_EQ(host->take().size(), 3U);  // settings, status, the naming again
}

TEST_F(Service, WithoutAHostNothingIsEmittedOrNamedButTheDetectorMovesOn) {
  // No host is installed here; the fixture's host only serves to show that it hears nothing.
  run("valorant.exe", 20);
  poll();
  EXPECT_TRUE(host->take().empty());
  EXPECT_EQ(service.with_detector([](GameDetector& d) { return d.current_game()->game_id; }), "valorant");
  EXPECT_EQ(service.engine_game_id(), std::nullopt);
}

TEST_F(Service, StopBeforeStartAndManualGamesFollowTheirRules) {
  // Before the first start both calls are refused, even for a game the detector knows.
  EXPECT_EQ(service.stop().error(), "Service not initialized");
  EXPECT_EQ(service.set_manual_game("valorant", host).error(), "Service not initialized");
  run("cs2.exe", 10);
  service.start(host);
  // From here the poll loop runs beside the test, so each step waits for its line.
  host->wait_for(R"(game-detection-event {"poll_interval_ms":3000,"type":"service_started"})");
  host->wait_for(
      R"(session.set_game {"display_name":"Counter-Strike 2","exe":"cs2.exe","gaming":true,"id":"csgo","manual":false,"pid":10})");
  EXPECT_EQ(service.set_manual_game("nope", host).error(), "Game not found: nope");
  ASSERT_TRUE(service.set_manual_game("valorant", host));
  // A game named by hand has pid 0 until a process is found, and the document then carries no exe.
  host->wait_for(
      R"(session.set_game {"display_name":"VALORANT","gaming":true,"id":"valorant","manual":true,"pid":0})");
  ASSERT_TRUE(service.stop());
  // Once the service has been started, stopping it again succeeds instead of reporting an error.
  ASSERT_TRUE(service.stop());
  host->wait_for(R"(game-detection-event {"type":"service_stopped"})");
  service.drain();
  auto seen = host->take();
  // Naming a game by hand reports no stop for the game before it, so the overlay is not switched
  // off at that point; both lines belong to the stopping.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "gaming-overlay-active false"), 2);
  // A start after the stop polls again.
  service.start(host);
  host->wait_for(R"(game-detection-event {"poll_interval_ms":3000,"type":"service_started"})");
  ASSERT_TRUE(service.stop());
}

// A poll that throws is logged and skipped: the loop lives on and the next tick polls normally.
TEST(ServiceLoop, AFailedPollIsSkippedAndTheNextTickPolls) {
  auto host = std::make_shared<FakeHost>();
  // Shared with the callback and atomic, because the loop counts while the test reads.
  auto calls = std::make_shared<std::atomic<int>>(0);
  GameDetectionService service{std::make_unique<GameDetector>([calls] {
    // fetch_add returns the old value, so just the first call throws; later calls report cs2.exe
    // under pid 30.
    if (calls->fetch_add(1) == 0) throw std::runtime_error("the process table vanished");
    return std::vector<ProcessReading>{{30, "cs2.exe", std::nullopt, 100 << 20, 0.0}};
  })};
  service.start(host);
  host->wait_for(R"(game-detection-event {"poll_interval_ms":3000,"type":"service_started"})");
  // This line can only come from a poll after the failed one, so its arrival proves that the loop
  // survived the exception.
  host->wait_for(
      R"(session.set_game {"display_name":"Counter-Strike 2","exe":"cs2.exe","gaming":true,"id":"csgo","manual":false,"pid":30})");
  EXPECT_GE(calls->load(), 2);
  ASSERT_TRUE(service.stop());
  host->wait_for(R"(game-detection-event {"type":"service_stopped"})");
}

// A service dropped without a stop ends its loop without announcing a stop.
TEST(ServiceLoop, ADroppedServiceEndsItsLoopSilently) {
  auto host = std::make_shared<FakeHost>();
  {
    // Destroyed at the end of this block with its loop still active. The host lives outside the
    // block, so its record can be read afterwards.
    GameDetectionService service{std::make_unique<GameDetector>([] { return std::vector<ProcessReading>{}; })};
    service.start(host);
    // Makes sure the start was announced before the service goes away.
    host->wait_for(R"(game-detection-event {"poll_interval_ms":3000,"type":"service_started"})");
  }
  const auto seen = host->take();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), R"(game-detection-event {"type":"service_stopped"})"), 0);
}

TEST_F(Service, TheEngineSwitchFollowsOnlyABooleanAnswer) {
  struct Case {
    std::expected<json, std::string> reply;
    bool before;
    bool after;
  };
  // The two rows with the text "yes" begin with opposite values and both keep them, so a
  // non-boolean answer is neither true nor false. A null document and an engine error leave the
  // switch alone as well.
  const std::vector<Case> cases = {
      {json{{"enabled", true}}, false, true},
      {json{{"enabled", false}}, true, false},
      {json{{"enabled", "yes"}}, false, false},
      {json{{"enabled", "yes"}}, true, true},
      {json(nullptr), true, true},
      {std::unexpected(std::string("engine gone")), true, true},
  };
  for (const auto& c : cases) {
    service.set_engine_switch(c.before);
    host->status_reply = c.reply;
    service.read_engine_switch(*host);
    EXPECT_EQ(service.engine_switch(), c.after) << (c.reply ? c.reply->dump() : c.reply.error());
  }
}

// What data collection learns of the game: nothing while the engine's gaming switch is off, the
// named game with its process while it is on, the switch alone for a game without a process.
TEST_F(Service, CollectionFactsNameTheGameOnlyWhileGamingIsOnAndTheGameHasAProcess) {
  using Facts = GameDetectionService::CollectionFacts;
  service.install_host(host);
  EXPECT_EQ(service.collection_facts(), Facts{});
  run("cs2.exe", 10);
  poll();
  EXPECT_EQ(service.collection_facts(), (Facts{"csgo", "cs2.exe", true, false}));
  service.store_engine_switch(json{{"enabled", false}});  // gaming mode switched off in the engine
  EXPECT_EQ(service.collection_facts(), Facts{});
  service.store_engine_switch(json{{"enabled", true}});
  // The same facts return without another poll, so the named game was kept while the switch was
  // off.
  EXPECT_EQ(service.collection_facts(), (Facts{"csgo", "cs2.exe", true, false}));
  // A game named by hand whose process is not running (pid 0): gaming, but no game to name.
  service.with_detector([&](GameDetector& d) {
    auto named = d.set_manual_game("valorant");
    EXPECT_TRUE(named.has_value());
    // If the naming failed, the expectation above reports it and the test goes on with an empty
    // event list instead of throwing here.
    service.changed(named.value_or(std::vector<GameEvent>{}), d.current_game(), true);
    return 0;
  });
  service.drain();
  EXPECT_EQ(service.collection_facts(), (Facts{std::nullopt, std::nullopt, true, false}));
  // Manual activation with the engine's switch on and no game at all: still gaming, no game.
  host->mode = "manual";
  host->enabled = true;
  service.with_detector([&](GameDetector& d) {
    auto given_back = d.set_manual_game(std::nullopt);
    EXPECT_TRUE(given_back.has_value());
    service.changed(given_back.value_or(std::vector<GameEvent>{}), d.current_game(), false);
    return 0;
  });
  service.drain();
  EXPECT_EQ(service.engine_game_id(), std::nullopt);
  EXPECT_EQ(service.collection_facts(), (Facts{std::nullopt, std::nullopt, true, false}));
  // Automatic activation and no game: the engine is told gaming is off, and so is collection.
  host->mode = "auto";
  // Changing the fake's mode tells the service nothing; the resync makes it read the settings
  // again.
  service.resync();
  service.drain();
  run("cs2.exe", 12);
  poll();
  clear();
  poll();
  EXPECT_EQ(service.collection_facts(), Facts{});
}

// The work before naming runs for a new game only, and a slow one is left behind after the bound.
TEST_F(Service, WorkBeforeNamingRunsOncePerNewGameAndIsBounded) {
  std::mutex m;
  std::vector<std::string> asked;
  // Kept unfulfilled during the poll. Were it destroyed early, its future would become ready with
  // a broken promise and the wait would end before the bound.
  auto never = std::make_shared<std::promise<void>>();
  // The lock is needed because the service may call this from another thread than the test's.
  service.set_before_game_set([&, never](const std::string& id) {
    std::lock_guard held(m);
    asked.push_back(id);
    // A promise gives out its future only once, so a second question for valorant would throw.
    if (id == "valorant") return never->get_future();  // never finishes
    // Fulfilled before it is returned, so the service finds the future ready and does not wait.
    std::promise<void> done;
    done.set_value();
    return done.get_future();
  });
  service.install_host(host);
  run("cs2.exe", 10);
  poll();
  poll();  // the same game: nothing to do before naming
  clear();
  run("valorant.exe", 11);
  const auto start = std::chrono::steady_clock::now();
  poll();  // returns once the change is applied
  // Only a lower limit is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
  EXPECT_EQ(service.engine_game_id(), "valorant");  // named after the bound
  std::lock_guard held(m);
  EXPECT_EQ(asked, (std::vector<std::string>{"csgo", "valorant"}));
  never->set_value();
}

}  // namespace
}  // namespace kavrel::client::game
