#include "engine/asr/backend/cloud_decode.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavrel::asr::backend {
namespace {

// A cloud route whose answers each case sets, recording the calls it got.
struct ScriptedRoute {
  struct Request {
    int id = 0;
  };
  struct Prepared {
    int id = 0;
  };
  struct Options {
    bool final = false;
  };
  struct Result {
    std::string text;
  };

  bool connected = true;
  std::expected<std::optional<Prepared>, std::string> preparation = std::optional<Prepared>(Prepared{});
  int prepares = 0;
  int decodes = 0;
  std::size_t decoded_samples = 0;
  bool decoded_final = false;
  std::chrono::steady_clock::time_point decoded_at{};

  bool session_connected() const { return connected; }
  std::expected<std::optional<Prepared>, std::string> prepare(const Request& request) {
    ++prepares;
    if (preparation && *preparation) (*preparation)->id = request.id;
    return preparation;
  }
  std::expected<Result, std::string> decode(const Prepared& prepared, std::span<const float> samples,
                                            const Options& options, std::chrono::steady_clock::time_point at) {
    ++decodes;
    decoded_samples = samples.size();
    decoded_final = options.final;
    decoded_at = at;
    return Result{"request " + std::to_string(prepared.id)};
  }
};
static_assert(CloudDecodeRoute<ScriptedRoute>);

TEST(CloudDecode, SessionCheckThenPreparationThenDecode) {
  struct Case {
    const char* name;
    bool connected;
    std::expected<std::optional<ScriptedRoute::Prepared>, std::string> preparation;
    std::expected<std::string, std::string> outcome;  // the result's text or the error
    int prepares;
    int decodes;
  } cases[] = {
      {"not connected", false, std::optional<ScriptedRoute::Prepared>(ScriptedRoute::Prepared{}),
       std::unexpected(std::string("cloud session not connected")), 0, 0},
      {"preparation fails", true, std::unexpected(std::string("encoder failed: no audio tokens")),
       std::unexpected(std::string("encoder failed: no audio tokens")), 1, 0},
      {"nothing to decode", true, std::optional<ScriptedRoute::Prepared>(), std::string(), 1, 0},
      {"decoded", true, std::optional<ScriptedRoute::Prepared>(ScriptedRoute::Prepared{}), std::string("request 42"), 1,
       1},
  };
  const std::vector<float> samples(320, 0.1F);
  for (const auto& c : cases) {
    ScriptedRoute route;
    route.connected = c.connected;
    route.preparation = c.preparation;
    auto result = decode_with_session(route, ScriptedRoute::Request{42}, samples, ScriptedRoute::Options{true});
    if (c.outcome) {
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(result->text, *c.outcome) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.outcome.error()) << c.name;
    }
    EXPECT_EQ(route.prepares, c.prepares) << c.name;
    EXPECT_EQ(route.decodes, c.decodes) << c.name;
  }
}

TEST(CloudDecode, DecodeGetsTheSamplesOptionsAndTheTimeTheCallBegan) {
  ScriptedRoute route;
  const std::vector<float> samples(1600, 0.0F);
  const auto before = std::chrono::steady_clock::now();
  auto result = decode_with_session(route, ScriptedRoute::Request{7}, samples, ScriptedRoute::Options{true});
  const auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(result);
  EXPECT_EQ(route.decoded_samples, 1600u);
  EXPECT_TRUE(route.decoded_final);
  EXPECT_GE(route.decoded_at, before);
  EXPECT_LE(route.decoded_at, after);
}

}  // namespace
}  // namespace kavrel::asr::backend
