// The resource queries, the resource manager's start and the start-up sync:
// against the real engine library, and with a scripted engine for the replies
// an engine without a manifest service cannot give.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/app_state/app_state.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/commands/dispatch/handler.h"
#include "client/commands/resources/resource_commands.h"
#include "client/engine_client/engine_client.h"
#include "core/log/filter.h"
#include "core/runtime/runtime.h"
#include "tests/client/commands/probe.h"
#include "tests/client/engine_client/fakes.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::commands::resources::resource_commands_test {
namespace {

namespace ec = client::engine_client;
namespace eb = engine_binding;
using json::Value;
using testing::Probe;

// ---- the real engine ---------------------------------------------------------

class ResourceCommandsOnEngine : public ::testing::Test {
 protected:
  // The library is loaded once for the suite. The optional exists before loading starts, so after
  // a failed load it is there but empty, which is what SetUp checks.
  static void SetUpTestSuite() {
    sdk_ = new std::optional<eb::Sdk>();
    auto loaded = eb::Sdk::load_from(KAVREL_SDK_LIBRARY);
    ASSERT_TRUE(loaded.has_value());
    sdk_->emplace(std::move(*loaded));
    seams_ = new ec::testing::FakeSeams();
  }
  // The seams go before the library. If loading failed, seams_ is still null and its delete does
  // nothing.
  static void TearDownTestSuite() {
    delete seams_;
    delete sdk_;
  }
  void SetUp() override {
    ASSERT_TRUE(sdk_ != nullptr && sdk_->has_value());
    // An engine of its own: the resource manager a test starts stays in that test, whatever the order.
    ec::ClientOptions options;
    // The options take a plain address inside the optional, so the library must stay where it is
    // while a test's engine lives. It is deleted only after the last test of the suite.
    options.sdk = &**sdk_;
    auto created = ec::EngineClient::create(eb::EngineOptions{}, {}, seams_->seams, std::move(options));
    ASSERT_TRUE(created.has_value()) << created.error();
    engine_ = *created;
    auto dir = kavrel::testing::TempDir::create("kavrel-rm-");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    data_ = std::make_unique<kavrel::testing::TempDir>(std::move(*dir));
    engine::EngineCommandContext ctx;
    ctx.state = std::make_shared<client::AppState>();
    // The engine goes in without a recorder, so these tests judge by answers and effects, not by
    // the calls made.
    ctx.engine = engine_;
    engine::install_engine_commands(std::move(ctx));
    ResourceStartHooks hooks;
    // The path is captured by value, so the hook does not depend on the fixture or on data_ when
    // it is called.
    hooks.data_dir = [path = data_->path()]() -> std::expected<std::filesystem::path, std::string> { return path; };
    install_resource_hooks(std::move(hooks));
  }
  // Hooks and engine commands are installed outside the fixture and would stay in place for the
  // next test. They are removed first, then the engine is let go. The explicit reset matters
  // because data_ is declared after engine_: member destruction alone would drop the folder before
  // the engine.
  void TearDown() override {
    uninstall_resource_hooks();
    engine::uninstall_engine_commands();
    engine_.reset();
  }

  // Runs one command on a new handler and blocks until the first answer, then checks that no
  // second one has come by that time.
  Answer call(const std::string& command, const std::string& payload) {
    Handler handler({.runtime = seams_->runtime.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
    Probe probe;
    EXPECT_TRUE(handler.invoke_handler(probe.json(command, payload)));
    auto answer = probe.wait();
    EXPECT_EQ(probe.count(), 1u);
    return answer;
  }

  // A pointer to an optional tells two cases apart: null before the suite is set up, empty when
  // loading failed.
  static inline std::optional<eb::Sdk>* sdk_ = nullptr;
  static inline ec::testing::FakeSeams* seams_ = nullptr;
  std::shared_ptr<ec::EngineClient> engine_;
  std::unique_ptr<kavrel::testing::TempDir> data_;
};

// Before the manager is started each query and each of the panel's commands
// hands on the engine's own not-ready text, unchanged, as its one answer.
TEST_F(ResourceCommandsOnEngine, EveryCommandHandsOnTheEnginesAnswer) {
  struct Case {
    const char* command;
    const char* payload;
    const char* op;
  };
  // The engine of this test is new and nothing starts its manager, so the rows share one outcome.
  // An empty id list gets it too, which shows that the command asks the engine instead of
  // answering [] by itself. A translation model gets the same text as a speech model.
  const Case cases[] = {
      {"rm_get_resource_path", R"({"resourceId":"asr/tiny"})", "resource.path"},
      {"rm_get_resource_info", R"({"resourceId":"asr/tiny"})", "resource.info"},
      {"rm_get_all_resources", "{}", "resource.all"},
      {"rm_get_resources_by_category", R"({"category":" ASR "})", "resource.by_category"},
      {"rm_get_download_url", R"({"resourceId":"asr/tiny"})", "resource.download_url"},
      // The models panel's commands.
      {"rm_sync_manifest", "{}", "resource.sync_manifest"},
      {"rm_get_state", R"({"resourceId":"asr/tiny"})", "resource.state"},
      {"rm_get_all_states", "{}", "resource.states"},
      {"rm_queue_download", R"({"resourceId":"asr/tiny"})", "resource.queue_download"},
      {"rm_queue_download", R"({"resourceId":"mt/big"})", "resource.queue_download"},
      {"rm_cancel_download", R"({"resourceId":"asr/tiny"})", "resource.cancel_download"},
      {"rm_get_download_order", R"({"resourceIds":["asr/tiny"]})", "resource.download_order"},
      {"rm_get_download_order", R"({"resourceIds":[]})", "resource.download_order"},
      {"rm_verify_resource", R"({"resourceId":"asr/tiny"})", "resource.verify"},
      {"rm_get_storage_usage", "{}", "resource.storage_usage"},
      {"rm_cleanup_unused", "{}", "resource.cleanup_unused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto answer = call(c.command, c.payload);
    EXPECT_EQ(answer.kind, Answer::Kind::Rejected);
    // A rejection carries its text as a JSON string, so the expected text is encoded the same way.
    EXPECT_EQ(answer.json, json_string("ResourceManager not initialized"));
  }
  // This query is the exception: it needs no started manager and answers false.
  EXPECT_EQ(call("rm_is_initialized", "{}").json, "false");
}

// The sync starts the manager in the data folder; a manifest the service does
// not give is logged and the sync goes on to its end.
TEST_F(ResourceCommandsOnEngine, StartupSyncStartsTheManager) {
  // The sync is handed to the handler as a function and runs when the page's command asks for it.
  // That is why this test builds its own handler: call() passes none.
  auto sync = startup_resource_sync(*seams_->runtime);
  Handler handler({.runtime = seams_->runtime.get(), .tray = nullptr, .sync_resources_on_startup = sync});
  Probe probe;
  // An ASSERT, because wait() below would block without end if the handler did not take the
  // command.
  ASSERT_TRUE(handler.invoke_handler(probe.json("sync_resources_on_startup", "{}")));
  const auto answer = probe.wait();
  EXPECT_EQ(answer.kind, Answer::Kind::Resolved) << answer.json;
  // The call goes through another handler and still sees the started manager, since that state
  // belongs to the engine.
  EXPECT_EQ(call("rm_is_initialized", "{}").json, "true");
  // The folder shows that the path from the data_dir hook was used.
  EXPECT_TRUE(std::filesystem::is_directory(data_->path() / "store"));
}

TEST_F(ResourceCommandsOnEngine, ArgumentFaultsAnswerBeforeTheEngine) {
  struct Case {
    const char* command;
    const char* payload;
    const char* answer;
  };
  // The cases are a missing key, a wrong type and a null. The manager is not started here, so a
  // command that asked the engine first would answer with its not-ready text instead of these.
  const Case cases[] = {
      {"rm_get_resource_path", "{}",
       "invalid args `resourceId` for command `rm_get_resource_path`: command rm_get_resource_path missing required "
       "key resourceId"},
      {"rm_get_download_url", R"({"resourceId":7})",
       "invalid args `resourceId` for command `rm_get_download_url`: invalid type: integer `7`, expected a string"},
      {"rm_get_resources_by_category", R"({"category":null})",
       "invalid args `category` for command `rm_get_resources_by_category`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto answer = call(c.command, c.payload);
    EXPECT_EQ(answer.kind, Answer::Kind::Rejected);
    EXPECT_EQ(answer.json, json_string(c.answer));
  }
}

TEST_F(ResourceCommandsOnEngine, WithoutTheEngineCommandsTheyAreNotAvailable) {
  // TearDown uninstalls a second time after this, so uninstalling has to be harmless when nothing
  // is installed.
  engine::uninstall_engine_commands();
  const auto answer = call("rm_is_initialized", "{}");
  EXPECT_EQ(answer.json,
            json_string("rm_is_initialized: the translation and engine commands service is not available in this build"));
}

// ---- a scripted engine ---------------------------------------------------------

// Replies per operation from a script (an operation without one fails with
// unknown_op); records every call in order.
class ScriptedResourceEngine : public ec::EngineOps {
 public:
  // Tests fill this before they run a command. m_ does not cover it, so it must not be changed
  // while a call is running.
  std::map<std::string, ec::OpResult> replies;

  // The call is recorded before the reply is looked up, so an operation without a script is still
  // seen by ops_called().
  boost::asio::awaitable<ec::OpResult> call(std::string op, Value args) override {
    {
      std::lock_guard held(m_);
      // Copies, because `op` is needed again for the lookup below.
      calls_.emplace_back(op, args);
    }
    auto found = replies.find(op);
    if (found == replies.end()) co_return ec::OpResult(std::unexpect, ops::OpError::unknown_op(op));
    // The reply is copied, so one entry answers any number of calls.
    co_return found->second;
  }
  std::vector<std::string> ops_called() const {
    std::lock_guard held(m_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.first);
    return out;
  }
  // The text stands for "no call at all". It differs from the null value that operations without
  // arguments are sent, so the two cannot be confused in a comparison.
  Value last_args() const {
    std::lock_guard held(m_);
    return calls_.empty() ? Value("(not called)") : calls_.back().second;
  }
  // Gives the first call of the operation, not the latest. When a test repeats an operation with
  // other arguments, last_args() is the one to use.
  Value args_of(std::string_view op) const {
    std::lock_guard held(m_);
    for (const auto& c : calls_)
      if (c.first == op) return c.second;
    return Value("(not called)");
  }

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, Value>> calls_;
};

// An engine error with a plain message and no detail, as most failure cases need it.
ec::OpResult fails(std::string message) { return ec::OpResult(std::unexpect, ops::OpError::engine(std::move(message))); }

// `checksum` and `files` are more than the page's record has. The expected JSON in the query test
// leaves them out, so they show that the command writes chosen fields and does not pass the reply
// through.
Value downloading_info() {
  return Value::parse(R"({"id":"asr/tiny","display_name":"Tiny","category":"asr","size":"12.5 MB","version":"3",
    "state":{"state":"downloading","progress":0.5,"speed_bps":1000,"downloaded_bytes":500,"total_bytes":1000},
    "required":true,"update_available":false,"checksum":"abc","files":["a.onnx"]})");
}

// Runs the commands, and the start and sync functions directly, with scripted replies and no
// engine library. Each test has its own runtime and engine, so the list of calls starts empty.
class ScriptedResourceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::RuntimeOptions options;
    options.name = "rm-test";
    // One worker is enough: the test thread waits for each answer while the worker runs the
    // command.
    options.worker_threads = 1;
    runtime_ = std::move(runtime::Runtime::create(std::move(options)).value());
    engine_ = std::make_shared<ScriptedResourceEngine>();
    log::set_filter(*log::parse_filter("debug"));  // the sync's debug lines are part of what it does
    engine::EngineCommandContext ctx;
    ctx.state = std::make_shared<client::AppState>();
    ctx.engine = engine_;
    engine::install_engine_commands(std::move(ctx));
  }
  void TearDown() override {
    // The filter is global to the process, so it is set back for the tests that follow.
    log::set_filter(*log::parse_filter("info"));
    engine::uninstall_engine_commands();
  }

  // Same path as in the other fixture, but without the check for a second answer.
  Answer call(const std::string& command, const std::string& payload) {
    Handler handler({.runtime = runtime_.get(), .tray = nullptr, .sync_resources_on_startup = nullptr});
    Probe probe;
    EXPECT_TRUE(handler.invoke_handler(probe.json(command, payload)));
    return probe.wait();
  }

  ResourceStart start(std::string dir = "/data/kavrel") {
    ResourceStart s;
    s.engine = engine_;
    // The folder is captured by value, since `dir` is gone once start() returns.
    s.data_dir = [dir]() -> std::expected<std::filesystem::path, std::string> { return std::filesystem::path(dir); };
    // The scripted engine only records this address and connects to nothing.
    s.api_base = [] { return std::string("http://127.0.0.1:9/api"); };
    s.settings_snapshot = [] { return Value{{"settings", Value{{"native_language", "en"}}}}; };
    // Reason and flag are joined into one text, such as "resource manager initialized:notify", so
    // one comparison checks both. The lambda refers to the fixture, so the returned value must not
    // outlive the test.
    s.reevaluate_tier = [this](std::string_view reason, bool notify) {
      tier_calls_.push_back(std::string(reason) + (notify ? ":notify" : ":quiet"));
    };
    return s;
  }
  // Blocks the test thread until the task is done. Only the layer added by block_on is unwrapped:
  // a start that failed still comes back as the task's own result, for the test to look at.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_->block_on(std::move(task)).value();
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<ScriptedResourceEngine> engine_;
  std::vector<std::string> tier_calls_;
};

TEST_F(ScriptedResourceCommands, QueriesSendTheirArgumentsUnchangedAndWriteTheDocumentedJson) {
  engine_->replies["resource.info"] = downloading_info();
  engine_->replies["resource.by_category"] = Value::array({downloading_info(), downloading_info()});
  // A quote, a backslash and a line break, which have to be escaped in the answer.
  engine_->replies["resource.path"] = Value("/data/models/\"asr\"\\tiny\n");
  // The ampersand and the accented letter must be written as they are, not as escapes.
  engine_->replies["resource.download_url"] = Value("https://cdn.kavrel.test/a?b=1&c=\u00e9");
  engine_->replies["resource.all"] = Value::array();
  engine_->replies["resource.is_initialized"] = Value(false);

  // Answers are compared as text, so the order of the fields counts as well as their values.
  const std::string info =
      R"({"id":"asr/tiny","display_name":"Tiny","category":"asr","size":"12.5 MB","version":"3",)"
      R"("state":{"state":"downloading","progress":0.5,"speed_bps":1000,"downloaded_bytes":500,"total_bytes":1000},)"
      R"("required":true,"update_available":false})";
  struct Case {
    const char* command;
    const char* payload;
    const char* op;
    Value args;
    std::string reply;
  };
  // Blanks and capitals go through as given: " ASR/Tiny " is neither trimmed nor lowered on its
  // way to the engine. The two commands without arguments send a null value, not an empty object.
  const Case cases[] = {
      {"rm_get_resource_info", R"({"resourceId":" ASR/Tiny "})", "resource.info", Value{{"resource_id", " ASR/Tiny "}},
       info},
      {"rm_get_resources_by_category", R"({"category":" ASR "})", "resource.by_category", Value{{"category", " ASR "}},
       "[" + info + "," + info + "]"},
      {"rm_get_resource_path", R"({"resourceId":"asr/tiny"})", "resource.path", Value{{"resource_id", "asr/tiny"}},
       R"("/data/models/\"asr\"\\tiny\n")"},
      {"rm_get_download_url", R"({"resourceId":"asr/tiny"})", "resource.download_url",
       Value{{"resource_id", "asr/tiny"}}, "\"https://cdn.kavrel.test/a?b=1&c=\u00e9\""},
      {"rm_get_all_resources", "{}", "resource.all", Value(), "[]"},
      {"rm_is_initialized", "{}", "resource.is_initialized", Value(), "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto answer = call(c.command, c.payload);
    EXPECT_EQ(answer.kind, Answer::Kind::Resolved) << answer.json;
    EXPECT_EQ(answer.json, c.reply);
    // Each row has its own operation, so the first recorded call is the one this row made.
    EXPECT_EQ(engine_->args_of(c.op), c.args);
  }
  EXPECT_EQ(engine_->ops_called().size(), 6u);  // one operation per query, nothing else
}

TEST_F(ScriptedResourceCommands, RepliesOfTheWrongShapeAreRefusedWithTheOperationsName) {
  Value no_flag = downloading_info();
  no_flag.erase("update_available");
  Value bad_state = downloading_info();
  // Replaces the whole state. With `progress` there, the first field found missing is `speed_bps`,
  // which the error names.
  bad_state["state"] = Value{{"state", "downloading"}, {"progress", 0.5}};
  struct Case {
    const char* command;
    ec::OpResult reply;
    std::string answer;
  };
  // A reply of the wrong shape is reported with the operation's name in front. An error from the
  // engine itself, as in the row for asr/none, keeps its text without that prefix.
  const Case cases[] = {
      {"rm_get_resource_info", Value(nullptr), "resource.info: unexpected reply: invalid type: null, expected struct ResourceInfo"},
      {"rm_get_resource_info", no_flag, "resource.info: unexpected reply: missing field `update_available`"},
      {"rm_get_resource_info", bad_state, "resource.info: unexpected reply: missing field `speed_bps`"},
      {"rm_get_resource_info", fails("unknown resource: asr/none"), "unknown resource: asr/none"},
      {"rm_get_resource_path", Value(3), "resource.path: unexpected reply: invalid type: number 3, expected a string"},
      {"rm_is_initialized", Value("yes"),
       "resource.is_initialized: unexpected reply: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // The operation is worked out from the command because the error text has to name it; a
    // command not listed here would fall through to the last one.
    const std::string op = std::string(c.command) == "rm_get_resource_info" ? "resource.info"
                           : std::string(c.command) == "rm_get_resource_path" ? "resource.path"
                                                                                : "resource.is_initialized";
    engine_->replies[op] = c.reply;
    // The id is sent to rm_is_initialized too, which has no use for it; an extra key does not get
    // in the way.
    const auto answer = call(c.command, R"({"resourceId":"asr/tiny"})");
    EXPECT_EQ(answer.kind, Answer::Kind::Rejected);
    EXPECT_EQ(answer.json, json_string(c.answer));
  }
}

TEST_F(ScriptedResourceCommands, AFirstStartPrefetchesAndReevaluatesALaterOneDoesNot) {
  // This flag decides what follows a start: true means that this very call started the manager.
  engine_->replies["resource.initialize"] = Value{{"initialized_now", true}};
  engine_->replies["hotword.prefetch_generic"] = fails("no hotword service");  // ignored
  kavrel::testing::CapturedLog log(log::Level::debug);
  EXPECT_TRUE(run(rm_initialize(start())).value());
  // The prefetch comes after the start and its failure does not change the result, which is still
  // true.
  EXPECT_EQ(engine_->ops_called(), (std::vector<std::string>{"resource.initialize", "hotword.prefetch_generic"}));
  // The whole argument value is compared, so a changed timeout or an added key fails here.
  EXPECT_EQ(engine_->args_of("resource.initialize"),
            (Value{{"base_dir", "/data/kavrel"},
                   {"api_base_url", "http://127.0.0.1:9/api"},
                   {"timeout_seconds", 30},
                   {"use_delta_sync", true}}));
  // A start that did something asks for the tier to be looked at again, with notification.
  EXPECT_EQ(tier_calls_, std::vector<std::string>{"resource manager initialized:notify"});
  EXPECT_TRUE(log.contains("ResourceManager initialized"));

  engine_->replies["resource.initialize"] = Value{{"initialized_now", false}};
  // A manager that was already running counts as success too, so the result is true again.
  EXPECT_TRUE(run(rm_initialize(start())).value());
  // Two calls from the first start plus one resource.initialize now. Calls add up over the test.
  EXPECT_EQ(engine_->ops_called().size(), 3u);  // no second prefetch
  EXPECT_EQ(tier_calls_.size(), 1u);
  EXPECT_TRUE(log.contains("ResourceManager already initialized"));
}

TEST_F(ScriptedResourceCommands, StartFailures) {
  struct Case {
    const char* name;
    // Null means the case keeps the folder given by start().
    std::function<std::expected<std::filesystem::path, std::string>()> dir;
    ec::OpResult reply;
    std::string error;
  };
  // The first two rows script a good reply, so their error can only come from the folder. The byte
  // 0xff never occurs in UTF-8, and the path has to be sent as JSON text. In the last two rows the
  // folder is fine and the reply is at fault.
  const Case cases[] = {
      {"no data folder", [] { return std::expected<std::filesystem::path, std::string>(std::unexpect, "Failed to get app data dir: no home"); },
       Value{{"initialized_now", true}}, "Failed to get app data dir: no home"},
      {"not UTF-8", [] { return std::expected<std::filesystem::path, std::string>(std::filesystem::path("/data/\xff")); },
       Value{{"initialized_now", true}}, "path contains invalid UTF-8 characters"},
      {"reply without the flag", nullptr, Value::object(),
       "resource.initialize: unexpected reply: missing field `initialized_now`"},
      {"engine error", nullptr, fails("disk full"), "disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->replies["resource.initialize"] = c.reply;
    auto s = start();
    // An empty std::function tests as false, so only rows with a folder function of their own
    // replace the default.
    if (c.dir) s.data_dir = c.dir;
    auto started = run(rm_initialize(s));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.error);
  }
  EXPECT_TRUE(tier_calls_.empty());
  // The calls of all rows are looked at together: no row may go on to the prefetch.
  for (const auto& op : engine_->ops_called()) EXPECT_EQ(op, "resource.initialize");  // nothing after a failure
}

TEST_F(ScriptedResourceCommands, SyncOnAStartedManagerSkipsTheStartAndKeepsGoingPastFailures) {
  // With the manager already up, resource.initialize needs no script: the list of calls below
  // shows it is not made.
  engine_->replies["resource.is_initialized"] = Value(true);
  engine_->replies["resource.sync_manifest"] = fails("offline");
  engine_->replies["resource.prefetch_startup"] = fails("no settings");
  // The status is compared exactly, so "Queued" is taken for a resource that is ready or in
  // progress and not for a newly queued one.
  engine_->replies["resource.prefetch"] = Value("Queued");  // differs from "queued" in case only
  kavrel::testing::CapturedLog log(log::Level::debug);
  // Three replies differ from the good case and the sync still succeeds; the log is where they can
  // be seen.
  EXPECT_TRUE(run(sync_resources_on_startup(start())).has_value());
  EXPECT_EQ(engine_->ops_called(), (std::vector<std::string>{"resource.is_initialized", "resource.sync_manifest",
                                                             "resource.prefetch_startup", "resource.prefetch"}));
  // The settings snapshot is sent as it is, with its outer "settings" key.
  EXPECT_EQ(engine_->args_of("resource.prefetch_startup"), (Value{{"settings", Value{{"native_language", "en"}}}}));
  EXPECT_EQ(engine_->args_of("resource.prefetch"), (Value{{"resource_id", "runtime/paddleocr-v6-small"}}));
  EXPECT_TRUE(log.contains("[STARTUP-SYNC] Manifest sync failed (continuing with cached): offline"));
  EXPECT_TRUE(log.contains("[STARTUP-SYNC] Startup prefetch failed: no settings"));
  EXPECT_TRUE(log.contains("[STARTUP-SYNC] Optional runtime resource already ready/in-progress: runtime/paddleocr-v6-small"));
  EXPECT_TRUE(log.contains("[STARTUP-SYNC] Startup resource sync complete"));
}

TEST_F(ScriptedResourceCommands, SyncStartsAMissingManagerAndLogsWhatItQueued) {
  engine_->replies["resource.is_initialized"] = Value(false);
  engine_->replies["resource.initialize"] = Value{{"initialized_now", true}};
  engine_->replies["hotword.prefetch_generic"] = Value(true);
  // This has no `added_count`, which the rm_sync_manifest command would refuse. The sync accepts
  // it and logs the changes.
  engine_->replies["resource.sync_manifest"] = Value{{"has_changes", true}, {"added", 2}};
  engine_->replies["resource.prefetch_startup"] = Value::object();
  engine_->replies["resource.prefetch"] = Value("queued");
  kavrel::testing::CapturedLog log(log::Level::debug);
  EXPECT_TRUE(run(sync_resources_on_startup(start())).has_value());
  // The start, with its own prefetch, has to come between the query and the manifest sync, because
  // the later steps need a running manager.
  EXPECT_EQ(engine_->ops_called(),
            (std::vector<std::string>{"resource.is_initialized", "resource.initialize", "hotword.prefetch_generic",
                                      "resource.sync_manifest", "resource.prefetch_startup", "resource.prefetch"}));
  EXPECT_TRUE(log.contains("[STARTUP-SYNC] Manifest synced with changes"));
  EXPECT_TRUE(log.contains("[STARTUP-SYNC] Queued optional runtime resource: runtime/paddleocr-v6-small"));
}

// The steps after the start are only logged when they fail. Not knowing whether the manager runs,
// or not being able to start it, ends the sync with an error.
TEST_F(ScriptedResourceCommands, SyncFailsOnlyOnTheManagerQueryAndStart) {
  engine_->replies["resource.is_initialized"] = fails("engine stopped");
  auto failed = run(sync_resources_on_startup(start()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "engine stopped");
  // Nothing else is tried once the query has failed.
  EXPECT_EQ(engine_->ops_called(), std::vector<std::string>{"resource.is_initialized"});

  engine_->replies["resource.is_initialized"] = Value(false);
  engine_->replies["resource.initialize"] = Value::object();
  failed = run(sync_resources_on_startup(start()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "resource.initialize: unexpected reply: missing field `initialized_now`");
  // The record also holds the call from the first half, so only the last one is checked. Being
  // resource.initialize, it shows that no manifest sync followed.
  EXPECT_EQ(engine_->ops_called().back(), "resource.initialize");
}

TEST_F(ScriptedResourceCommands, TheCommandsUseTheInstalledHooks) {
  engine_->replies["resource.initialize"] = Value{{"initialized_now", false}};
  // Only the folder hook is set; the command has to manage with the others left empty.
  ResourceStartHooks hooks;
  hooks.data_dir = []() -> std::expected<std::filesystem::path, std::string> { return std::filesystem::path("/x/k"); };
  install_resource_hooks(std::move(hooks));
  const auto answer = call("rm_initialize", "{}");
  // This fixture's TearDown does not remove resource hooks, so the test does it here, before the
  // checks.
  uninstall_resource_hooks();
  // The flag in the reply is false, yet the command answers true: it reports a running manager,
  // not who started it.
  EXPECT_EQ(answer.json, "true");
  EXPECT_EQ(engine_->args_of("resource.initialize")["base_dir"], "/x/k");
}


// ---- the panel's commands ------------------------------------------------------

Value ready_at(const char* at) { return Value{{"state", "ready"}, {"verified_at", at}}; }

TEST_F(ScriptedResourceCommands, PanelCommandsSendTheDocumentedArgumentsAndWriteTheRecordsInTheirOrder) {
  struct Case {
    const char* command;
    const char* payload;
    const char* op;
    Value args;
    ec::OpResult reply;
    std::string answer;
  };
  // The replies list their fields in another order than the answers, so the order must come from
  // the command's record. Times are turned into UTC: 11:00 at +01:00 is written as 10:00Z.
  // Queueing adds allow_mt, which the page did not send. The download order is the engine's:
  // asr/b, runtime/a goes out and runtime/a, asr/b comes back. A false from cancelling is a normal
  // answer, not an error.
  const Case cases[] = {
      {"rm_sync_manifest", "{}", "resource.sync_manifest", Value(),
       Value{{"removed_count", 1}, {"added_count", 3}, {"updated_count", 0}, {"has_changes", true}},
       R"({"has_changes":true,"added_count":3,"updated_count":0,"removed_count":1})"},
      {"rm_get_state", R"({"resourceId":"asr/tiny"})", "resource.state", Value{{"resource_id", "asr/tiny"}},
       ready_at("2026-12-01T11:00:00+01:00"), R"({"state":"ready","verified_at":"2026-12-01T10:00:00Z"})"},
      {"rm_get_all_states", "{}", "resource.states", Value(),
       Value{{"asr/tiny", ready_at("2026-12-01T10:00:00Z")},
             {"mt/big", Value{{"state", "downloading"}, {"progress", 0.25}, {"speed_bps", 7}, {"downloaded_bytes", 1},
                              {"total_bytes", 4}}}},
       R"({"asr/tiny":{"state":"ready","verified_at":"2026-12-01T10:00:00Z"},)"
       R"("mt/big":{"state":"downloading","progress":0.25,"speed_bps":7,"downloaded_bytes":1,"total_bytes":4}})"},
      {"rm_get_all_states", "{}", "resource.states", Value(), Value::object(), "{}"},
      {"rm_queue_download", R"({"resourceId":"asr/tiny"})", "resource.queue_download",
       Value{{"resource_id", "asr/tiny"}, {"allow_mt", true}}, Value(true), "true"},
      {"rm_cancel_download", R"({"resourceId":"asr/tiny"})", "resource.cancel_download",
       Value{{"resource_id", "asr/tiny"}}, Value(false), "false"},
      {"rm_verify_resource", R"({"resourceId":"asr/tiny"})", "resource.verify", Value{{"resource_id", "asr/tiny"}},
       Value(true), "true"},
      {"rm_get_download_order", R"({"resourceIds":["asr/b","runtime/a"]})", "resource.download_order",
       Value{{"resource_ids", Value::array({"asr/b", "runtime/a"})}}, Value::array({"runtime/a", "asr/b"}),
       R"(["runtime/a","asr/b"])"},
      {"rm_get_download_order", R"({"resourceIds":[]})", "resource.download_order",
       Value{{"resource_ids", Value::array()}}, Value::array(), "[]"},
      // A measured category of 0 bytes stays; one the engine left out is not added.
      {"rm_get_storage_usage", "{}", "resource.storage_usage", Value(),
       Value{{"partial_bytes", 5}, {"resource_count", 2}, {"by_category", Value{{"mt", 0}, {"asr", 900}}},
             {"total_bytes", 900}},
       R"({"total_bytes":900,"by_category":{"asr":900,"mt":0},"resource_count":2,"partial_bytes":5})"},
      {"rm_cleanup_unused", "{}", "resource.cleanup_unused", Value(), Value::array({"asr/old", "mt/\"gone\""}),
       R"(["asr/old","mt/\"gone\""])"},
  };
  for (const auto& c : cases) {
    // The payload is part of the trace because some commands appear in more than one row.
    SCOPED_TRACE(std::string(c.command) + " " + c.payload);
    engine_->replies[c.op] = c.reply;
    // The rows share one engine and its record keeps growing, so each row counts from here.
    const std::size_t before = engine_->ops_called().size();
    const auto answer = call(c.command, c.payload);
    EXPECT_EQ(answer.kind, Answer::Kind::Resolved) << answer.json;
    EXPECT_EQ(answer.json, c.answer);
    // An ASSERT, so that a row which made no call is not judged by the call of the row before it.
    ASSERT_EQ(engine_->ops_called().size(), before + 1);  // one operation, nothing else
    EXPECT_EQ(engine_->ops_called().back(), c.op);
    // Some operations come up twice with other arguments, so the latest call is needed here;
    // args_of() would return the one from the earlier row.
    EXPECT_EQ(engine_->last_args(), c.args);
  }
}

TEST_F(ScriptedResourceCommands, PanelCommandsRefuseRepliesOfAnotherShapeWholeAndHandOnTheEnginesErrors) {
  // An engine error that carries a detail besides its message. The page gets a sentence written
  // for the user in its place, while the other engine errors below are handed on word for word.
  const auto mt_refusal = ec::OpResult(
      std::unexpect, ops::OpError::engine("translation-model downloads are not allowed by this host")
                         .with_detail(Value{{"ui_token", "mt_not_allowed"}}));
  struct Case {
    const char* command;
    const char* payload;
    const char* op;
    ec::OpResult reply;
    std::string answer;
  };
  // One bad part refuses the whole reply: a state "sleeping" next to a valid one, the category
  // `gpu` next to `asr`, or the number 3 in a list of ids. Nothing is skipped or returned in part.
  // A total of -1 is refused and not wrapped into a large unsigned number.
  const Case cases[] = {
      {"rm_verify_resource", R"({"resourceId":"asr/tiny"})", "resource.verify", Value(nullptr),
       "resource.verify: unexpected reply: invalid type: null, expected a boolean"},
      {"rm_verify_resource", R"({"resourceId":"asr/tiny"})", "resource.verify", fails("Checksum mismatch for asr/tiny"),
       "Checksum mismatch for asr/tiny"},
      {"rm_queue_download", R"({"resourceId":"mt/big"})", "resource.queue_download", mt_refusal,
       "MT model downloads are not available in this build. Please use cloud translation."},
      {"rm_cancel_download", R"({"resourceId":"asr/tiny"})", "resource.cancel_download",
       ec::OpResult(std::unexpect, ops::OpError::not_ready("ResourceManager not initialized")),
       "ResourceManager not initialized"},
      {"rm_sync_manifest", "{}", "resource.sync_manifest", Value{{"has_changes", false}},
       "resource.sync_manifest: unexpected reply: missing field `added_count`"},
      {"rm_get_storage_usage", "{}", "resource.storage_usage",
       Value{{"total_bytes", 1}, {"by_category", Value{{"asr", 1}, {"gpu", 2}}}, {"resource_count", 1},
             {"partial_bytes", 0}},
       "resource.storage_usage: unexpected reply: unknown variant `gpu`, expected one of `asr`, `lid`, `mt`, "
       "`hotword`, `voice_profile`, `npc_profile`, `rnnlm`, `runtime`, `segmenter`, `other`"},
      {"rm_get_storage_usage", "{}", "resource.storage_usage",
       Value{{"total_bytes", -1}, {"by_category", Value::object()}, {"resource_count", 1}, {"partial_bytes", 0}},
       "resource.storage_usage: unexpected reply: invalid value: integer `-1`, expected u64"},
      {"rm_get_all_states", "{}", "resource.states", Value::array(),
       "resource.states: unexpected reply: invalid type: sequence, expected a map"},
      {"rm_get_all_states", "{}", "resource.states",
       Value{{"asr/a", ready_at("2026-12-01T10:00:00Z")}, {"asr/b", Value{{"state", "sleeping"}}}},
       "resource.states: unexpected reply: unknown variant `sleeping`, expected one of `unknown`, `available`, "
       "`pending`, `downloading`, `verifying`, `ready`, `outdated`, `error`"},
      {"rm_get_state", R"({"resourceId":"asr/tiny"})", "resource.state", Value{{"state", "ready"}},
       "resource.state: unexpected reply: missing field `verified_at`"},
      {"rm_get_download_order", R"({"resourceIds":["a/b"]})", "resource.download_order", Value::array({"a/b", 3}),
       "resource.download_order: unexpected reply: invalid type: number 3, expected a string"},
      {"rm_cleanup_unused", "{}", "resource.cleanup_unused", Value("asr/old"),
       "resource.cleanup_unused: unexpected reply: invalid type: string \"asr/old\", expected a sequence"},
  };
  for (const auto& c : cases) {
    // The expected answer names the row better than the command, which several rows share.
    SCOPED_TRACE(c.answer);
    // Overwrites the reply of an earlier row for the same operation.
    engine_->replies[c.op] = c.reply;
    const auto answer = call(c.command, c.payload);
    EXPECT_EQ(answer.kind, Answer::Kind::Rejected) << answer.json;
    EXPECT_EQ(answer.json, json_string(c.answer));
  }
}

TEST_F(ScriptedResourceCommands, PanelCommandArgumentFaultsNeverReachTheEngine) {
  struct Case {
    const char* command;
    const char* payload;
    const char* answer;
  };
  // Lists are checked down to their elements: "asr/a" is valid, but the 1 after it refuses the
  // whole argument. The wording differs from that for replies, where a wrong element is called a
  // number and not an integer.
  const Case cases[] = {
      {"rm_queue_download", "{}",
       "invalid args `resourceId` for command `rm_queue_download`: command rm_queue_download missing required key "
       "resourceId"},
      {"rm_verify_resource", R"({"resourceId":null})",
       "invalid args `resourceId` for command `rm_verify_resource`: invalid type: null, expected a string"},
      {"rm_get_download_order", R"({"resourceIds":"asr/a"})",
       "invalid args `resourceIds` for command `rm_get_download_order`: invalid type: string \"asr/a\", expected a "
       "sequence"},
      {"rm_get_download_order", R"({"resourceIds":["asr/a",1]})",
       "invalid args `resourceIds` for command `rm_get_download_order`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto answer = call(c.command, c.payload);
    EXPECT_EQ(answer.kind, Answer::Kind::Rejected);
    EXPECT_EQ(answer.json, json_string(c.answer));
  }
  // Checked once after the loop: the record covers all rows, so a single call from any of them
  // would show here.
  EXPECT_TRUE(engine_->ops_called().empty());
}

}  // namespace
}  // namespace kavrel::commands::resources::resource_commands_test
