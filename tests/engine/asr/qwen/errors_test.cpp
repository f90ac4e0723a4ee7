// How the local recognition's errors are shown.

#include "engine/asr/qwen/errors.h"

#include <gtest/gtest.h>

namespace kavrel::asr::qwen {
namespace {

TEST(QwenError, ShownAsPrefixAndMessageUnchanged) {
  using K = QwenError::Kind;
  const struct {
    QwenError error;
    const char* shown;
  } cases[] = {
      {{K::NotReady, "decoder not loaded"}, "Qwen3-ASR not ready: decoder not loaded"},
      {{K::Runtime, "decode failed"}, "Qwen3-ASR runtime error: decode failed"},
      {{K::Unsupported, "language xx"}, "Qwen3-ASR unsupported: language xx"},
      {{K::LocalSide, "socket closed"}, "Qwen3-ASR local-side error: socket closed"},
      {{K::NotReady, ""}, "Qwen3-ASR not ready: "},
      // A message that already starts with a prefix is kept as it is.
      {{K::Runtime, "Qwen3-ASR runtime error: x"}, "Qwen3-ASR runtime error: Qwen3-ASR runtime error: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.fmt(), c.shown);
}

TEST(QwenError, KindsKeepTheirOrder) {
  EXPECT_EQ(static_cast<int>(QwenError::Kind::NotReady), 0);
  EXPECT_EQ(static_cast<int>(QwenError::Kind::LocalSide), 3);
  EXPECT_EQ(QwenError::local_side("m"), QwenError(QwenError::Kind::LocalSide, "m"));
  EXPECT_EQ(QwenError::unsupported("m").message(), "m");
}

}  // namespace
}  // namespace kavrel::asr::qwen
