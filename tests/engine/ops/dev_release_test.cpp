// The development operations' handler as a release build compiles it: this
// program compiles engine/ops/handlers/dev.cpp itself, without
// KAVREL_DEV_OPS, and links none of the bodies.

#include "engine/ops/handlers/dev.h"

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavrel::ops::dev {
namespace {

OpResult handle_now(std::string name, json::Value args) {
  boost::asio::io_context io;
  auto task = [](std::string n, json::Value a) -> boost::asio::awaitable<OpResult> {
    OpResult result = co_await handle(a, nullptr, n);
    co_return result;
  };
  auto done = boost::asio::co_spawn(io, task(std::move(name), std::move(args)), boost::asio::use_future);
  io.run();
  return done.get();
}

TEST(ReleaseBuild, AnswersEveryDevelopmentOperationAsUnknown) {
  EXPECT_FALSE(built());
  const struct {
    const char* name;
    json::Value args;
  } cases[] = {
      {"dev.recording", nullptr},
      {"dev.start_recording", nullptr},
      {"dev.stop_recording", nullptr},
      {"dev.set_auto_recording", {{"enabled", true}}},
      {"dev.mock_message", {{"seq", 1}}},
      {"dev.sync_packs", {{"game_id", "elden_ring"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OpResult result = handle_now(c.name, c.args);
    ASSERT_FALSE(result.has_value()) << result->dump();
    EXPECT_EQ(result.error().code(), OpErrorCode::UnknownOp);
    EXPECT_EQ(result.error().message(), std::string("unknown operation '") + c.name + "'");
  }
}

}  // namespace
}  // namespace kavrel::ops::dev
