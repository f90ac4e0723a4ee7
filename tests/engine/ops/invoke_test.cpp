#include "engine/ops/invoke.h"

#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/ops/args.h"
#include "engine/ops/op_table.h"
#include "tests/engine/ops/run_op.h"

namespace kavrel::ops {
namespace {

using json::Value;
using testing::invoke_op;
using testing::expect_error;

TEST(Invoke, RefusesNamesOutsideTheTableAndHiddenNames) {
  // Hidden rows are refused before their arguments are looked at.
  const std::pair<std::string, Value> cases[] = {
      {"SDK.OPS", nullptr},
      {" sdk.ops", nullptr},
      {"sdk.ops ", nullptr},
      {"sdk.op", nullptr},
      {"", nullptr},
      {"npc.unknown", nullptr},
      {"hotword.all", nullptr},
      {"dev.recording", nullptr},
      {"mt.set_force_offline", Value{{"on", true}}},
      {"hotword.all", Value{{"x", 1}}},
  };
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name);
    expect_error(invoke_op(name, args), OpErrorCode::UnknownOp, "unknown operation '" + name + "'");
  }
}

TEST(ExpectNoArgs, AcceptsOnlyNullAndTheEmptyObject) {
  struct Case {
    Value args;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {nullptr, ""},
      {Value::object(), ""},
      {Value{{"a", 1}, {"B", 2}}, "unknown field `B`: this operation takes no arguments"},
      {Value{{"b", 1}, {"a", 2}}, "unknown field `a`: this operation takes no arguments"},
      {Value{{"x", nullptr}}, "unknown field `x`: this operation takes no arguments"},
      {Value::array(), "arguments must be a JSON object, not an array"},
      {Value{1, 2}, "arguments must be a JSON object, not an array"},
      {0, "arguments must be a JSON object, not a number"},
      {-1.5, "arguments must be a JSON object, not a number"},
      {"", "arguments must be a JSON object, not a string"},
      {false, "arguments must be a JSON object, not a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto accepted = expect_no_args(c.args);
    if (c.message.empty()) {
      EXPECT_TRUE(accepted.has_value());
    } else {
      ASSERT_FALSE(accepted.has_value());
      EXPECT_EQ(accepted.error().code(), OpErrorCode::InvalidArgs);
      EXPECT_EQ(accepted.error().message(), c.message);
      EXPECT_EQ(accepted.error().detail(), nullptr);
    }
  }
}

TEST(Invoke, AppliesTheNoArgumentRuleBeforeRunning) {
  EXPECT_TRUE(invoke_op("sdk.version", nullptr).has_value());
  EXPECT_TRUE(invoke_op("sdk.version", Value::object()).has_value());
  expect_error(invoke_op("sdk.version", Value{{"a", 1}, {"B", 2}}), OpErrorCode::InvalidArgs,
               "unknown field `B`: this operation takes no arguments");
  expect_error(invoke_op("sdk.ops", Value::array()), OpErrorCode::InvalidArgs,
               "arguments must be a JSON object, not an array");
  // An alias that takes none refuses arguments before it forwards.
  expect_error(invoke_op("screen.status", Value{{"x", 1}}), OpErrorCode::InvalidArgs,
               "unknown field `x`: this operation takes no arguments");
  // A row that takes arguments hands them on unchecked: the handler answers.
  const auto passed = invoke_op("session.start", Value::array());
  ASSERT_FALSE(passed.has_value());
  EXPECT_EQ(passed.error().code(), OpErrorCode::NotReady);
}

TEST(Invoke, AliasesRunTheirTargetWithTheSameArguments) {
  int aliases = 0;
  for (const auto& row : op_table()) {
    if (!row.alias_target) continue;
    ++aliases;
    SCOPED_TRACE(std::string(row.name));
    // Arguments are given where the row takes them, so the alias itself
    // accepts them and the target's handler is reached.
    // The device alias's target reads its lane before it needs its service.
    const Value args = !row.takes_args                  ? Value(nullptr)
                       : row.name == "audio.set_device" ? Value{{"lane", "mic"}}
                                                        : Value{{"text", "hello"}};
    const auto result = invoke_op(std::string(row.name), args);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), OpErrorCode::NotReady);
    // The resource operations answer that no manager exists yet (resource_ops_test.cpp).
    if (row.alias_target->starts_with("resource.")) {
      EXPECT_EQ(result.error().message(), "ResourceManager not initialized");
      continue;
    }
    // The handler sees the internal name, never the alias.
    EXPECT_TRUE(result.error().message().starts_with(std::string(*row.alias_target) + ": "))
        << result.error().message();
  }
  EXPECT_EQ(aliases, 26);
}

TEST(Invoke, OnlyTheScreenAliasLosesEngineAndModelVersion) {
  const Value reply = {{"engine", "paddle"}, {"modelVersion", "v6"}, {"lines", Value::array()}};
  struct Case {
    std::string_view invoked;
    OpResult result;
    OpResult expected;
  };
  const Case cases[] = {
      {"screen.recognize", reply, Value{{"lines", Value::array()}}},
      {"screen.recognize", Value{{"lines", 1}}, Value{{"lines", 1}}},
      {"screen.recognize", Value::array({"engine"}), Value::array({"engine"})},
      {"screen.recognize", std::unexpected(OpError::engine("boom").with_detail(reply)),
       std::unexpected(OpError::engine("boom").with_detail(reply))},
      {"ocr.recognize_translate", reply, reply},
      {"screen.start", reply, reply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.invoked));
    OpResult result = c.result;
    detail::adjust_reply(c.invoked, result);
    EXPECT_EQ(result, c.expected);
  }
}

TEST(Invoke, SdkVersionAndOpsReplies) {
  const auto version = invoke_op("sdk.version");
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->dump(), R"({"version":"0.1.11"})");

  const auto ops = invoke_op("sdk.ops", Value::object());
  ASSERT_TRUE(ops.has_value());
  ASSERT_TRUE(ops->is_array());
  EXPECT_EQ(*ops, Value(list_ops()));
  EXPECT_EQ(ops->front(), "sdk.ops");
}

TEST(Invoke, SdkCapabilitiesDocument) {
  const auto caps = invoke_op("sdk.capabilities");
  ASSERT_TRUE(caps.has_value());
  // Members in byte order of their names, arrays in their fixed order.
  EXPECT_EQ(caps->dump(),
            R"({"abi":1,)"
            R"("create_options":["distribution","settings","persist_audio_mute","owned_slots",)"
            R"("desktop_exclude_host","dev_recording","frame_source","voice_output"],)"
            R"("features":["ext-npc-filter","ext-app-sources","ext-dev-recording"],)"
            R"("flavour":"desktop",)"
            R"("host_calls":["tokens.refresh","quota.check","ocr_host.exclusions","ocr_host.monitors",)"
            R"("ocr_host.user_languages","ocr_host.their_language","ocr_host.save_app_output_config",)"
            R"("ocr_host.prepare_output","ocr_host.frame_interest","ocr_host.frame","ocr_host.thumbnail_clip",)"
            R"("ocr_host.thumbnail","ocr_host.capture","ocr_host.sample","clip_store.put",)"
            R"("utterance_host.audio","tts_host.audio"]})");
}

// Every visible operation either does its work or says that its service is
// missing from this build: nothing answers with a stand-in success.
TEST(Invoke, EveryOtherVisibleOperationAnswersNotReady) {
  const std::set<std::string_view> working = {"sdk.ops",         "sdk.version",      "sdk.capabilities",
                                              "sdk.set_endpoints", "auth.status",     "auth.set_credential",
                                              "timeline.record",   "timeline.snapshot", "runtime.resource_status",
                                              "audio.mute",        "audio.permissions", "collection.reset_session",
                                              // The device queries answer from the system (audio_ops_test.cpp).
                                              "audio.devices", "audio.output_devices", "audio.active_devices",
                                              "audio.default_device_names"};
  // The model operations answer their status without an engine; preparing needs one
  // (models_ops_test.cpp).
  const std::set<std::string_view> models = {"models.status", "models.prepare", "models.cancel"};
  // Refused for the missing clip store rather than a missing service.
  const std::set<std::string_view> clip_store = {"audio.clip_clear"};
  // Their required arguments are read before anything else (engine_level_test.cpp and
  // audio_ops_test.cpp cover them).
  const std::set<std::string_view> required_args = {
      "engine.set_quality",       "engine.set_placement",     "audio.set_pipeline_device", "audio.set_device",
      "audio.turn_on_microphone", "audio.request_permission", "audio.clip_promote",        "audio.set_source_policy",
      // The sender prefix needs no service at all (ocr_preview_test.cpp, test_ocr_operations.cpp).
      "ocr.redaction_prefix"};
  // The resource operations work, or answer that the manager is not initialised
  // (resource_ops_test.cpp, resource_packs_test.cpp).
  auto resource_op = [](const OpSpec& row) {
    const std::string_view target = row.alias_target ? *row.alias_target : row.name;
    return target.starts_with("resource.");
  };
  int not_ready = 0;
  for (const auto& row : op_table()) {
    if (row.op_class == OpClass::Hidden || working.contains(row.name) || required_args.contains(row.name) ||
        models.contains(row.name) || resource_op(row))
      continue;
    SCOPED_TRACE(std::string(row.name));
    const auto result = invoke_op(std::string(row.name), row.takes_args ? Value::object() : Value(nullptr));
    if (clip_store.contains(row.name)) {
      expect_error(result, OpErrorCode::NotReady, "no clip store installed (EngineBuilder::clip_store)");
      continue;
    }
    ASSERT_FALSE(result.has_value()) << result->dump();
    EXPECT_EQ(result.error().code(), OpErrorCode::NotReady);
    EXPECT_TRUE(result.error().message().ends_with(" service is not installed in this engine"))
        << result.error().message();
    ++not_ready;
  }
  EXPECT_EQ(not_ready, 183);
}

}  // namespace
}  // namespace kavrel::ops
