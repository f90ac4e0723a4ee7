// The development operations in a development build: reached through the
// dispatcher (the invocation layer refuses their hidden names), with their
// argument rules, the mock message and the developer recording on real files.

#include "engine/ops/handlers/dev_ops.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "engine/engine.h"
#include "engine/game/background.h"
#include "engine/game/gaming_context.h"
#include "engine/ops/handlers/dev.h"
#include "engine/resources/pack_sync.h"
#include "network/http_client.h"
#include "tests/engine/ops/run_op.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/pipeline/temp_recorder.h"

namespace kavrel::ops::dev {
namespace {

using json::Value;
using testing::dispatch_op;
using testing::expect_error;
using testing::invoke_op;

// The first test loops over this list to check that each name is refused at the invocation layer,
// so a name left out here goes unchecked there.
constexpr const char* kDevNames[] = {"dev.recording",          "dev.start_recording", "dev.stop_recording",
                                     "dev.set_auto_recording", "dev.mock_message",    "dev.sync_packs"};

// Calls the handler directly, past both the invocation layer and the dispatcher, so a test can
// supply its own ports and engine. The engine may be left null for operations that are expected to
// answer or refuse without one.
OpResult run_dev(std::string name, Value args, const Ports& ports,
                 std::shared_ptr<engine::Engine> engine = nullptr) {
  // The arguments are taken by value so that the coroutine frame owns them. References could
  // dangle while the task is suspended.
  auto task = [](std::string n, Value a, Ports p, std::shared_ptr<engine::Engine> e) -> boost::asio::awaitable<OpResult> {
    OpResult result = co_await run(a, std::move(e), n, p);
    co_return result;
  };
  auto joined = testing::shared_runtime().block_on(task(std::move(name), std::move(args), ports, std::move(engine)));
  // A task that did not complete is thrown as an exception, which keeps it apart from an OpResult
  // that carries an ordinary refusal.
  if (!joined) throw std::runtime_error("the operation task did not complete");
  return std::move(*joined);
}

// Fixes the clock and removes the mock delay, so that messages come at once and their timestamp is
// always 1700000000123.
Ports quick_ports() {
  Ports ports;
  ports.wall_ms = [] { return std::uint64_t{1'700'000'000'123}; };
  ports.mock_delay = std::chrono::milliseconds(0);
  return ports;
}

TEST(DevOps, ThisBuildCarriesThemAndTheInvocationLayerStillRefusesTheirNames) {
  EXPECT_TRUE(built());
  for (const char* name : kDevNames) {
    expect_error(invoke_op(name, Value::object()), OpErrorCode::UnknownOp, std::string("unknown operation '") + name + "'");
  }
  // The dispatcher routes them to their handler, which still refuses a name it does not have.
  auto reached = dispatch_op("dev.recording");
  ASSERT_TRUE(reached) << reached.error().message();
  // An idle recorder answers a null session id, with the key still present.
  EXPECT_EQ(*reached, (Value{{"auto", false}, {"recording", false}, {"session_id", nullptr}}));
  expect_error(dispatch_op("dev.nope"), OpErrorCode::UnknownOp, "unknown operation 'dev.nope'");
}

// The sample index is seq - 1 wrapped by the list's length, and 0 is treated as 1. The speaker
// number is the remainder of seq by three, plus one: seq 2 gives Speaker 3, and seq 3 wraps to
// Speaker 1.
TEST(DevOps, MockMessageSpeakerColourAndSample) {
  const struct {
    std::uint64_t seq;
    std::string id;
    std::string speaker;
    std::string colour;
    std::size_t sample;
  } cases[] = {
      {0, "mock-1", "Speaker 2", "#4ECDC4", 0},
      {1, "mock-1", "Speaker 2", "#4ECDC4", 0},
      {2, "mock-2", "Speaker 3", "#FFE66D", 1},
      {3, "mock-3", "Speaker 1", "#FF6B6B", 2},
      // The list wraps around.
      {sample_sentences().size() + 1, "mock-" + std::to_string(sample_sentences().size() + 1), "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    auto message = run_dev("dev.mock_message", Value{{"seq", c.seq}}, quick_ports());
    ASSERT_TRUE(message) << message.error().message();
    // Expected texts are read from the live sample list, so editing a sentence does not break this
    // test, though changing how an index is chosen does.
    const SampleSentence& sample = sample_sentences()[c.sample];
    EXPECT_EQ((*message)["id"], c.id);
    EXPECT_EQ((*message)["utteranceId"], c.id);
    // The wrap-around row leaves the speaker empty because its speaker and colour depend on how
    // long the list is.
    if (!c.speaker.empty()) {
      EXPECT_EQ((*message)["speaker"], c.speaker);
      EXPECT_EQ((*message)["speakerColor"], c.colour);
    }
    EXPECT_EQ((*message)["originalText"], std::string(sample.text));
    EXPECT_EQ((*message)["originalLanguage"], std::string(sample.language));
    EXPECT_EQ((*message)["source"], std::string(sample.stream));
  }
}

TEST(DevOps, MockMessageIsTheWholeRecordWithTheMockTranslation) {
  // An English sample is not among the translator's known sentences: it comes back behind the marker.
  auto first = run_dev("dev.mock_message", Value{{"seq", 1}}, quick_ports());
  ASSERT_TRUE(first);
  // Comparing the whole dump also catches an added or missing key. The keys come out in
  // alphabetical order, so the order in which the handler sets them does not matter.
  EXPECT_EQ(first->dump(),
            R"({"asrFinal":true,"confidence":0.95,"id":"mock-1","isFinal":true,"originalLanguage":"en",)"
            R"("originalText":"Yes! We got him!","source":"microphone","speaker":"Speaker 2","speakerColor":"#4ECDC4",)"
            R"("targetLanguage":"en","timestamp":1700000000123,"translatedText":"[Translating] Yes! We got him!",)"
            R"("utteranceId":"mock-1"})");
  // A known sample gets its stored English translation.
  std::size_t known = 0;
  while (sample_sentences()[known].text != "감사합니다") ++known;
  // Sequence numbers start at one while the list starts at zero, so the sample at index known is
  // asked for as known + 1.
  auto korean = run_dev("dev.mock_message", Value{{"seq", known + 1}}, quick_ports());
  ASSERT_TRUE(korean);
  EXPECT_EQ((*korean)["translatedText"], "Thank you");
}

TEST(DevOps, ArgumentsAreRefusedWithTheReadersMessage) {
  // One more than the limit of 16. The pack test below sends exactly 16, so the two together pin
  // the boundary.
  const std::vector<std::string> langs17(17, "en");
  // An empty message means that only the error code is checked. Too many languages and a badly
  // formed tag share one message, so the langs rows cannot tell which rule refused them. For ids,
  // capitals, hyphens, a leading underscore and a length of 65 are each refused.
  const struct {
    const char* name;
    Value args;
    OpErrorCode code;
    std::string message;
  } cases[] = {
      {"dev.mock_message", Value::object(), OpErrorCode::InvalidArgs, "missing field `seq`"},
      {"dev.mock_message", Value{{"seq", 1}, {"speaker", 2}}, OpErrorCode::InvalidArgs,
       "unknown field `speaker`, expected `seq`"},
      {"dev.mock_message", Value{{"seq", "1"}}, OpErrorCode::InvalidArgs, ""},
      {"dev.mock_message", Value{{"seq", -1}}, OpErrorCode::InvalidArgs, ""},
      {"dev.set_auto_recording", Value{{"enabled", "yes"}}, OpErrorCode::InvalidArgs, ""},
      {"dev.recording", Value{{"x", 1}}, OpErrorCode::InvalidArgs, "unknown field `x`: this operation takes no arguments"},
      {"dev.sync_packs", Value::object(), OpErrorCode::InvalidArgs, "missing field `game_id`"},
      {"dev.sync_packs", Value{{"game_id", "Elden_ring"}}, OpErrorCode::InvalidArgs, "game_id is not a game registry id"},
      {"dev.sync_packs", Value{{"game_id", "elden-ring"}}, OpErrorCode::InvalidArgs, "game_id is not a game registry id"},
      {"dev.sync_packs", Value{{"game_id", "_elden"}}, OpErrorCode::InvalidArgs, "game_id is not a game registry id"},
      {"dev.sync_packs", Value{{"game_id", std::string(65, 'a')}}, OpErrorCode::InvalidArgs,
       "game_id is not a game registry id"},
      {"dev.sync_packs", Value{{"game_id", "elden_ring"}, {"langs", langs17}}, OpErrorCode::InvalidArgs,
       "langs must be at most 16 language tags"},
      {"dev.sync_packs", Value{{"game_id", "elden_ring"}, {"langs", {"en", "english"}}}, OpErrorCode::InvalidArgs,
       "langs must be at most 16 language tags"},
      {"dev.sync_packs", Value{{"game_id", "elden_ring"}, {"langs", {"zh-"}}}, OpErrorCode::InvalidArgs,
       "langs must be at most 16 language tags"},
      {"dev.sync_packs", Value{{"game_id", "elden_ring"}, {"langs", {"pt-brazil123"}}}, OpErrorCode::InvalidArgs,
       "langs must be at most 16 language tags"},
  };
  // No engine is passed, so every row must be refused on its arguments alone, before the handler
  // needs an engine.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    auto result = run_dev(c.name, c.args, quick_ports());
    ASSERT_FALSE(result) << result->dump();
    EXPECT_EQ(result.error().code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
}

// Follows the preconditions in the order they are met: a user data folder, then a pack client,
// then the request itself.
TEST(DevOps, PackSyncNeedsAUserDataFolderAndThenThePackService) {
  auto home = kavrel::testing::TempDir::create();
  ASSERT_TRUE(home);
  Ports with_home = quick_ports();
  // The path is captured as a string copy, so the port does not depend on the TempDir object when
  // it is called.
  with_home.env = [path = home->path().string()] { return kavrel::test::data_home_env(path); };
  Ports without_home = quick_ports();
  without_home.env = [] { return kavrel::test::data_home_env(std::nullopt); };
  const std::vector<std::string> langs16(16, "zh-Hant");
  // Unlike "_elden", which is refused above, "_common" is accepted in spite of its leading
  // underscore. The sixteen tags are valid, so these arguments pass the reader and the later
  // checks are reached.
  const Value args = {{"game_id", "_common"}, {"langs", langs16}};

  // Both this call and the next run without an engine, yet this one reports the missing folder.
  // The folder is therefore checked before the pack client, and swapping the two checks would
  // change the message.
  expect_error(run_dev("dev.sync_packs", args, without_home), OpErrorCode::NotReady,
               "this machine has no user data directory");
  // An engine without its pack client (no resource store yet).
  expect_error(run_dev("dev.sync_packs", Value{{"game_id", "elden_ring2"}, {"langs", {"en", "yue", "pt-BR"}}}, with_home),
               OpErrorCode::NotReady, "dev.sync_packs: no content-pack client (the resource store is not initialised)");

  // With the pack client, the stand-in's pack service is asked and its report answered.
  auto cloud = devcloud::testing::start_devcloud();
  ASSERT_TRUE(cloud) << cloud.error();
  // An account with no user id but with an access token. The sync below succeeds with it, so a
  // missing user id does not stop a sync.
  struct Token final : resources::packs::PackAccount {
    std::optional<std::string> user_id() const override { return std::nullopt; }
    boost::asio::awaitable<std::optional<std::string>> access_token() const override { co_return "tok"; }
  };
  auto http = network::client_builder().no_proxy().timeout(std::chrono::seconds(10)).build();
  ASSERT_TRUE(http);
  auto client = std::make_shared<const resources::packs::PackClient>(cloud->base_url(), std::make_shared<Token>(),
                                                                     home->path() / "packs", std::move(*http));
  engine::EngineParts parts;
  parts.gaming_context = std::make_shared<game::GamingContext>();
  auto hooks = std::make_shared<game::BackgroundHooks>();
  // The hook is itself a coroutine and hands out the same client each time. Its closure holds a
  // shared pointer, so the client lives as long as the hooks do.
  hooks->pack_client = [client]() -> boost::asio::awaitable<std::shared_ptr<const resources::packs::PackClient>> {
    co_return client;
  };
  // The hooks have to be attached before the parts are moved into the engine on the next line,
  // because parts is not usable afterwards.
  parts.gaming_context->background = hooks;
  auto engine = std::make_shared<engine::Engine>(std::move(parts), testing::shared_runtime());
  auto synced = run_dev("dev.sync_packs", args, with_home, engine);
  ASSERT_TRUE(synced) << synced.error().message();
  // A service with no packs for the game still counts as synced, with an empty list rather than an
  // error.
  EXPECT_EQ(*synced, (Value{{"game_id", "_common"}, {"status", "synced"}, {"packs", Value::array()}}));
  // Sixteen languages still make a single request, and its path carries only the game id.
  ASSERT_EQ(cloud->server().requests().size(), 1U);
  EXPECT_EQ(cloud->server().requests()[0].path, "/api/v1/packs/_common");
}

// Walks one recording through its whole life: idle, started, refused a second start, stopped, idle
// again. The steps depend on each other, as the recording state outlasts each call.
TEST(DevOps, RecordingStartsOnceStopsIntoItsFolderAndReportsItself) {
  auto home = kavrel::testing::TempDir::create();
  ASSERT_TRUE(home);
  Ports ports = quick_ports();
  ports.env = [path = home->path().string()] { return kavrel::test::data_home_env(path); };
  // Must exist before the first operation so that the start and stop lines, logged at info level,
  // are captured.
  kavrel::testing::CapturedLog log(log::Level::info);
  // An engine without a session: nothing to attach to, and the finish runs on its blocking pool.
  auto engine = std::make_shared<engine::Engine>(engine::EngineParts{}, testing::shared_runtime());

  // Stopping while nothing is recorded is not an error: it answers a null path. A null argument
  // value is accepted as no arguments.
  auto idle = run_dev("dev.stop_recording", nullptr, ports, engine);
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, (Value{{"path", nullptr}}));

  auto started = run_dev("dev.start_recording", nullptr, ports, engine);
  ASSERT_TRUE(started) << started.error().message();
  // The id is made by the handler, so it is read from the answer and then used to build the
  // expected log line, error message and folder.
  const std::string id = (*started)["session_id"];
  EXPECT_TRUE(log.contains("[DEV MODE] Recording started: " + id));

  auto status = run_dev("dev.recording", nullptr, ports, engine);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (Value{{"auto", false}, {"recording", true}, {"session_id", id}}));
  auto again = run_dev("dev.start_recording", nullptr, ports, engine);
  // The refusal names the running session and leaves it untouched, which the successful stop below
  // confirms.
  expect_error(again, OpErrorCode::Engine, "a development recording is already in progress: " + id);

  auto stopped = run_dev("dev.stop_recording", nullptr, ports, engine);
  ASSERT_TRUE(stopped) << stopped.error().message();
  // Recordings go under kavrel/dev/recordings in the user data folder, each in a folder named
  // after its session id.
  const std::filesystem::path folder = home->path() / "kavrel" / "dev" / "recordings" / id;
  EXPECT_EQ(*stopped, (Value{{"path", folder.string()}}));
  // The file must already be there when the stop answers, so the finishing work has to be awaited
  // and not left running behind the reply.
  EXPECT_TRUE(std::filesystem::exists(folder / "session.json"));
  EXPECT_TRUE(log.contains("[DEV MODE] Recording stopped: " + folder.string()));
  auto after = run_dev("dev.recording", nullptr, ports, engine);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["recording"], false);
  // A second stop finds nothing to finish and answers as the first idle one did, so stopping twice
  // is harmless to callers.
  EXPECT_EQ(run_dev("dev.stop_recording", nullptr, ports, engine), OpResult(Value{{"path", nullptr}}));
}

TEST(DevOps, RecordingThatCannotStartChangesNothing) {
  Ports ports = quick_ports();
  ports.env = [] { return kavrel::test::data_home_env(std::nullopt); };
  // The missing data folder is reported here with the Engine code, whereas the pack sync reports
  // the same condition as NotReady with a different text.
  auto refused = run_dev("dev.start_recording", nullptr, ports);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), OpErrorCode::Engine);
  EXPECT_EQ(refused.error().message(), "Could not determine data directory");
  // The failed start must leave no half-made session behind, or the status would say recording and
  // later starts would be refused.
  auto status = run_dev("dev.recording", nullptr, ports);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["recording"], false);
}

TEST(DevOps, AutoRecordingFlagIsTheEngines) {
  engine::EngineParts parts;
  // The option is read when the engine is built, so it is set before the parts are moved in. It
  // gives the flag its starting value.
  parts.options.dev_recording = true;
  auto engine = std::make_shared<engine::Engine>(std::move(parts), testing::shared_runtime());
  kavrel::testing::CapturedLog log(log::Level::info);
  auto status = run_dev("dev.recording", nullptr, quick_ports(), engine);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["auto"], true);

  // The operation answers the new value as a bare boolean, not as an object like the status.
  auto off = run_dev("dev.set_auto_recording", Value{{"enabled", false}}, quick_ports(), engine);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, Value(false));
  EXPECT_TRUE(log.contains("[DEV MODE] Auto dev recording: OFF"));
  // Reads the engine's own flag directly, which proves that the operation changed the engine and
  // not a copy kept by the handler.
  EXPECT_FALSE(engine->auto_dev_recording().load());
  auto on = run_dev("dev.set_auto_recording", Value{{"enabled", true}}, quick_ports(), engine);
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, Value(true));
  EXPECT_TRUE(log.contains("[DEV MODE] Auto dev recording: ON"));
  // Asks for the status again, since the earlier answer is a snapshot and does not follow the
  // flag.
  status = run_dev("dev.recording", nullptr, quick_ports(), engine);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["auto"], true);
}

}  // namespace
}  // namespace kavrel::ops::dev
