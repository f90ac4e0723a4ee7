// "engine.status" and the "models." operations through the C interface of the
// loaded library: the status document after the quality and placement
// switches, and the model operations' replies.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/engine_host/engine_host.h"

namespace kavrel::testing {
namespace {

using nlohmann::json;

// Checks the engine's status document and the model operations through the loaded library, with
// one fixture for each. The first switches quality and placement, looks up the changed value in
// the switch's own reply and again in "engine.status", and puts the choices back because they
// outlive the engine. The second gives the engine a temporary data folder and a local service,
// then follows the model manager from not started, through a prepare that finds nothing to fetch,
// to a cancel.
class EngineStatusOps : public EngineTest {
 protected:
  json invoke_ok(const char* op, const std::string& args = "{}") {
    auto r = host->invoke(op, args.c_str());
    EXPECT_EQ(r.status, KAVREL_SDK_OK) << op << " " << r.out.value_or("") << r.last_error.value_or("");
    return r.out ? json::parse(*r.out) : json();
  }
  // The choices are the process's: leave them as the engine starts.
  void TearDown() override {
    // GoogleTest runs TearDown after a failed SetUp too, so there may be no engine to reset.
    if (!host || !host->engine()) return;
    invoke_ok("engine.set_quality", R"({"quality":"high"})");
    invoke_ok("engine.set_placement", R"({"placement":"local"})");
  }
};

TEST_F(EngineStatusOps, TheDocumentFollowsTheSwitches) {
  const json status = invoke_ok("engine.status");
  ASSERT_TRUE(status.is_object()) << status.dump();
  for (const char* key : {"cloud", "device", "placement", "quality", "session_active"})
    EXPECT_TRUE(status.contains(key)) << key << " in " << status.dump();
  // The five keys found above and a size of five rule out further members.
  EXPECT_EQ(status.size(), 5u) << status.dump();
  EXPECT_TRUE(status["device"].contains("limited"));

  // The steps run in order on one engine. A placement step is repeated where one switch moves two
  // values: local turns /cloud/enabled off, hybrid turns it on.
  const struct {
    const char* op;
    const char* args;
    const char* pointer;
    json expected;
  } steps[] = {
      {"engine.set_quality", R"({"quality":"standard"})", "/quality/preference", "standard"},
      {"engine.set_quality", R"({"quality":"high"})", "/quality/preference", "high"},
      {"engine.set_placement", R"({"placement":"local"})", "/placement/preference", "local"},
      {"engine.set_placement", R"({"placement":"local"})", "/cloud/enabled", false},
      {"engine.set_placement", R"({"placement":"hybrid"})", "/placement/preference", "hybrid"},
      {"engine.set_placement", R"({"placement":"hybrid"})", "/cloud/enabled", true},
      {"engine.set_placement", R"({"placement":"auto"})", "/placement/preference", "auto"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.op) + " " + step.args);
    const json after = invoke_ok(step.op, step.args);
    EXPECT_EQ(after.at(json::json_pointer(step.pointer)), step.expected) << after.dump();
    // The status read afterwards says the same.
    EXPECT_EQ(invoke_ok("engine.status").at(json::json_pointer(step.pointer)), step.expected);
  }
}

TEST_F(EngineStatusOps, RefusesArguments) {
  auto r = host->invoke("engine.status", R"({"verbose":true})");
  EXPECT_EQ(r.status, KAVREL_SDK_INVALID_ARGUMENT);
  EXPECT_EQ(r.last_error, "unknown field `verbose`: this operation takes no arguments");
}

// The model operations on an engine whose data folder is a test folder and whose service is
// the stand-in (which publishes no manifest here).
class ModelsOps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("kavrel-models-ops-");
    ASSERT_TRUE(dir) << dir.error();
    dir_.emplace(std::move(*dir));
    // Left empty when the variable is not set, so that TearDown can tell an unset variable from
    // one with an empty value.
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_data_home_ = old;
    ::setenv("XDG_DATA_HOME", (dir_->path() / "data").c_str(), 1);
    auto started = devcloud::testing::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud_.emplace(std::move(*started));
    base_ = cloud_->base_url();
    host_ = std::make_unique<TestHost>(real_sdk());
    // api_base is a bare pointer into base_, so the string has to be a member that outlasts this
    // function. XDG_DATA_HOME must be set by now, because the engine's data folder lies under it.
    ASSERT_EQ(host_->create(nullptr, [this](KavrelSdkHostRecord& r) { r.api_base = base_.c_str(); }), KAVREL_SDK_OK);
  }
  void TearDown() override {
    // The engine goes first, while its service, folder and environment are still in place.
    host_.reset();
    if (old_data_home_)
      ::setenv("XDG_DATA_HOME", old_data_home_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }
  // For an expected refusal the returned JSON is the error document, from which callers take
  // "message".
  json call(const char* op, const std::string& args, KavrelSdkStatus expected = KAVREL_SDK_OK) {
    auto r = host_->invoke(op, args.c_str());
    EXPECT_EQ(r.status, expected) << op << " " << r.out.value_or("") << r.last_error.value_or("");
    return r.out ? json::parse(*r.out) : json();
  }

  std::optional<TempDir> dir_;
  std::optional<std::string> old_data_home_;
  std::optional<devcloud::testing::DevcloudHandle> cloud_;
  std::string base_;
  std::unique_ptr<TestHost> host_;
};

TEST_F(ModelsOps, StatusPrepareAndCancelAnswerTheirJson) {
  // The three packs are counted as unavailable, not as failed, and 0 installed of 3 leaves ready
  // false. The text capability has 0 packs, so nothing is missing and it is ready.
  const json unavailable_speech = {{"ready", false},      {"packs", 3},         {"installed", 0},
                                   {"downloading", 0},    {"failed", 0},        {"unavailable", 3},
                                   {"bytes_done", 0},     {"bytes_total", 0},   {"local_model", "absent"}};
  const std::string args = R"({"languages":["en-US"],"capabilities":["speech","text"]})";
  // Before the manager is started.
  json status = call("models.status", args);
  EXPECT_EQ(status["initialized"], false);
  EXPECT_EQ(status["capabilities"]["speech"], unavailable_speech);
  EXPECT_EQ(status["capabilities"]["text"]["ready"], true);
  EXPECT_EQ(status["capabilities"]["text"]["packs"], 0);
  EXPECT_FALSE(status["capabilities"]["text"].contains("local_model"));
  json cancelled = call("models.cancel", "{}");
  // Cancelling before the manager runs is answered rather than refused, and does not start it.
  EXPECT_EQ(cancelled["initialized"], false);
  EXPECT_EQ(cancelled["cancelled"], 0);
  EXPECT_EQ(call("models.status", R"({"wait":true})", KAVREL_SDK_INVALID_ARGUMENT)["message"],
            "`wait` is an argument of models.prepare");
  EXPECT_EQ(call("models.prepare", R"({"capabilities":["video"]})", KAVREL_SDK_INVALID_ARGUMENT)["message"],
            "unknown capability 'video' (speech|text|screen|voice)");
  // The refused prepare above must not have started the manager either.
  EXPECT_EQ(call("resource.is_initialized", "{}"), false);

  // Preparing starts the manager in the per-user data folder; the stand-in publishes nothing,
  // so nothing can be fetched and the resources stay unavailable.
  json prepared = call("models.prepare", args);
  EXPECT_EQ(prepared["initialized"], true);
  EXPECT_EQ(prepared["capabilities"]["speech"], unavailable_speech);
  EXPECT_FALSE(prepared.contains("cancelled"));
  EXPECT_EQ(call("resource.is_initialized", "{}"), true);
  EXPECT_TRUE(std::filesystem::is_directory(dir_->path() / "data" / "kavrel" / "store"));

  // Nothing is being downloaded, so the count is 0. Cancelling leaves the manager initialized, as
  // the last status shows.
  cancelled = call("models.cancel", args);
  EXPECT_EQ(cancelled["initialized"], true);
  EXPECT_EQ(cancelled["cancelled"], 0);
  EXPECT_EQ(call("models.status", args)["initialized"], true);
}

}  // namespace
}  // namespace kavrel::testing
