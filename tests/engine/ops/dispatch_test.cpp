#include "engine/ops/dispatch.h"

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "engine/ops/handlers/handlers.h"
#include "engine/ops/handlers/hotword.h"
#include "engine/ops/handlers/ocr_auto.h"
#include "engine/ops/handlers/tts.h"
#include "engine/ops/handlers/ocr.h"
#include "engine/ops/handlers/voice.h"
#include "engine/ops/op_table.h"
#include "tests/engine/ops/run_op.h"

namespace kavrel::ops {
namespace {

using json::Value;
using testing::dispatch_op;
using testing::expect_error;

std::string not_installed(std::string_view name, std::string_view service) {
  return std::string(name) + ": the " + std::string(service) + " service is not installed in this engine";
}

struct DomainCase {
  Handler handler;
  std::string_view prefix;
  std::string_view excluded;  // a longer prefix that another handler owns
  std::string_view service;
  int names;                  // table names the handler serves, hidden ones included
};

const DomainCase kDomains[] = {
    {&asr::handle, "asr.", "", "speech recognition", 24},
    {&session::handle, "session.", "", "session", 23},
    {&ocr_auto::handle, "ocr.auto.", "", "automatic screen OCR", 15},
    {&tts::handle, "tts.", "", "speech synthesis", 10},
    {&voice::handle, "voice.", "", "voice-out", 21},
    {&gaming::handle, "game.", "", "gaming mode", 15},
    {&mt::handle, "mt.", "", "translation", 20},
    {&hotword::handle, "hotword.", "", "hotword", 18},
};

// Runs one handler directly, as the dispatcher does.
OpResult run_handler(Handler handler, std::string name, Value args = nullptr) {
  static auto rt = [] {
    runtime::RuntimeOptions options;
    options.name = "ops-handler";
    options.worker_threads = 1;
    return std::move(*runtime::Runtime::create(std::move(options)));
  }();
  auto task = [](Handler h, std::string n, Value a) -> boost::asio::awaitable<OpResult> {
    OpResult result = co_await h(a, nullptr, n);
    co_return result;
  };
  return std::move(*rt->block_on(task(handler, std::move(name), std::move(args))));
}

TEST(DomainHandlers, AnswerNotReadyForTheirTableNamesAndUnknownForOthers) {
  for (const auto& d : kDomains) {
    SCOPED_TRACE(std::string(d.prefix));
    int served = 0;
    for (const auto& row : op_table()) {
      if (!row.name.starts_with(d.prefix) || (!d.excluded.empty() && row.name.starts_with(d.excluded))) continue;
      ++served;
      expect_error(run_handler(d.handler, std::string(row.name), Value{{"any", 1}}), OpErrorCode::NotReady,
                   not_installed(row.name, d.service));
    }
    EXPECT_EQ(served, d.names);
    const std::string made_up = std::string(d.prefix) + "no_such_operation";
    expect_error(run_handler(d.handler, made_up), OpErrorCode::UnknownOp, "unknown operation '" + made_up + "'");
    // A name of another domain is not this handler's.
    expect_error(run_handler(d.handler, "sdk.version"), OpErrorCode::UnknownOp, "unknown operation 'sdk.version'");
  }
  // The OCR handler leaves the automatic-OCR names alone, and the gaming
  // handler knows only the "game." names.
  expect_error(run_handler(&ocr::handle, "ocr.auto.status"), OpErrorCode::UnknownOp,
               "unknown operation 'ocr.auto.status'");
  expect_error(run_handler(&gaming::handle, "npc.status"), OpErrorCode::UnknownOp, "unknown operation 'npc.status'");
}

TEST(Dispatch, RoutesByNameToTheRightService) {
  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {"ocr.auto.status", not_installed("ocr.auto.status", "automatic screen OCR")},
      {"ocr.auto.selection_text", not_installed("ocr.auto.selection_text", "automatic screen OCR")},
      {"session.state", not_installed("session.state", "session")},
      {"hotword.all", not_installed("hotword.all", "hotword")},  // hidden rows are the handler's too
      // Older "npc." names run as their "game." names.
      {"npc.status", not_installed("game.ui_status", "gaming mode")},
      {"npc.set_activation_mode", not_installed("game.set_activation_mode", "gaming mode")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(dispatch_op(c.name, Value{{"unread", true}}), OpErrorCode::NotReady, c.message);
  }
  // The model operations the dispatcher answers itself read their arguments first
  // (models_ops_test.cpp has the rest).
  expect_error(dispatch_op("models.prepare", Value{{"unread", true}}), OpErrorCode::InvalidArgs,
               "unknown field `unread`, expected one of `languages`, `capabilities`, `wait`");
  // "auth." goes to the sign-in's own handler, which reads the arguments itself.
  expect_error(dispatch_op("auth.status", Value{{"unread", true}}), OpErrorCode::InvalidArgs,
               "unknown field `unread`: this operation takes no arguments");
  expect_error(dispatch_op("auth.set_credential", Value{{"kind", "API_KEY"}}), OpErrorCode::InvalidArgs,
               "unknown credential kind (api_key|oauth)");
}

TEST(Dispatch, NamesNoRouteKnowsAreUnknown) {
  for (const std::string name : {"engine.nope", "models.storage_usage", "timeline.nope", "collection.nope", "npc.nope",
                                 "npc.ui_status", "dev.nope", "sdk.nope", "auth.nope", "speech.synthesize", "x",
                                 ""}) {
    SCOPED_TRACE(name);
    expect_error(dispatch_op(name), OpErrorCode::UnknownOp, "unknown operation '" + name + "'");
  }
}

TEST(Dispatch, LegacyGameNames) {
  const std::pair<std::string_view, std::string_view> mapped[] = {
      {"npc.status", "game.ui_status"},
      {"npc.settings", "game.ui_settings"},
      {"npc.set_settings", "game.set_ui_settings"},
      {"npc.set_enabled", "game.set_enabled"},
      {"npc.set_language", "game.set_language"},
      {"npc.set_auto_download", "game.set_auto_download"},
      {"npc.set_activation_mode", "game.set_activation_mode"},
  };
  int npc_rows = 0;
  for (const auto& row : op_table()) {
    if (row.name.starts_with("npc.")) ++npc_rows;
  }
  EXPECT_EQ(npc_rows, 7);
  for (const auto& [old_name, new_name] : mapped) {
    EXPECT_EQ(legacy_game_name(old_name), new_name);
    // Every mapped name is a real gaming operation.
    EXPECT_NE(find_op(new_name), nullptr) << new_name;
  }
  EXPECT_EQ(legacy_game_name("npc.ui_status"), std::nullopt);
  EXPECT_EQ(legacy_game_name("game.ui_status"), std::nullopt);
  EXPECT_EQ(legacy_game_name("NPC.status"), std::nullopt);
}

}  // namespace
}  // namespace kavrel::ops
