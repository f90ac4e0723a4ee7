// "engine.status" and the "models." operations through the C interface of the
// loaded library: the status document after the quality and placement
// switches, and the model operations' replies.

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/engine_host/engine_host.h"

namespace kavrel::testing {
namespace {

using nlohmann::json;

class EngineStatusOps : public EngineTest {
 protected:
  json invoke_ok(const char* op, const std::string& args = "{}") {
    auto r = host->invoke(op, args.c_str());
    EXPECT_EQ(r.status, KAVREL_SDK_OK) << op << " " << r.out.value_or("") << r.last_error.value_or("");
    return r.out ? json::parse(*r.out) : json();
  }
  // The choices are the process's: leave them as the engine starts.
  void TearDown() override {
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
  EXPECT_EQ(status.size(), 5u) << status.dump();
  EXPECT_TRUE(status["device"].contains("limited"));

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

}  // namespace
}  // namespace kavrel::testing
