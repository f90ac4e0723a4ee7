// Its own program: the process must never have loaded ONNX Runtime.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/npc/speaker_encoder.h"
#include "tests/support/common/captured_log.h"

namespace kavrel::npc {
namespace {

// The library path is set before the first call that needs the runtime. The model file is missing
// as well, yet the error is about the session builder, so the runtime is needed before the model
// is looked at. The failed DirectML check only leaves a warning.
TEST(SpeakerSessionWithoutRuntime, FailsAsASessionBuilderErrorInsteadOfCrashing) {
  ::setenv("ORT_DYLIB_PATH", "/nonexistent/libonnxruntime.so", 1);
  testing::CapturedLog log(log::Level::warn);
  auto session = SpeakerEncoder::build_session(std::nullopt, "/nonexistent/ecapa_tdnn.onnx", 0);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().message.rfind("Session builder error: ", 0), 0U) << session.error().message;
  EXPECT_NE(session.error().message.find("/nonexistent/libonnxruntime.so"), std::string::npos)
      << session.error().message;
  EXPECT_TRUE(log.contains("Failed to check DirectML availability: "));
}

}  // namespace
}  // namespace kavrel::npc
