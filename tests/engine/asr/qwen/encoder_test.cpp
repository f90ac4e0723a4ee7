// The encoder stage on real ONNX Runtime with the generated encoder pair of the 0.6B slot, its
// malformed variants, and the checks on a shared encoder's rows.

#include "engine/asr/qwen/encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "engine/inference/ort/session.h"
#include "tests/support/models/test_models.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::asr::qwen {
namespace {

namespace fs = std::filesystem;

// Opens the two ONNX sessions and wraps them in an encoder, which the tests feed with generated
// tones. An encode yields three prompt segments, with the start marker, the block of embedding
// rows and the end marker in that order, and collect_encoder_rows then checks the block against
// the expected width. Other tests put a scripted shared encoder or a moved one behind the same
// QwenEncoder type, so each source of rows is reached through the same encode call. The runtime
// library has to be selected before the first session is opened.
std::expected<QwenEncoder, std::string> onnx_encoder(const fs::path& dir) {
  test::use_bundled_onnxruntime(false);
  OnnxEncoder onnx;
  for (auto [file, slot] : {std::pair{"conv_frontend.onnx", &onnx.frontend}, std::pair{"encoder.onnx", &onnx.encoder}}) {
    auto session = inference::Session::open(dir / file, {});
    if (!session) return std::unexpected(session.error().message);
    *slot = std::move(*session);
  }
  // The marker ids and their counts differ, one before and two after, so swapped markers would be
  // noticed.
  onnx.audio_start = {7};
  onnx.audio_end = {8, 9};
  return QwenEncoder(std::move(onnx));
}

fs::path encoder_dir() { return test::test_model_dir("qwen3_asr_encoder"); }

// A 220 Hz sine at 16 kHz with a peak of 0.3. It depends on the length alone, so two calls with
// the same length give identical audio.
std::vector<float> tone(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * i / 16000.0));
  return x;
}

// A frame covers 160 samples, so 24000 samples give 150 frames; 150 / 8 is 18.75, and the started
// group counts, which makes 19 rows.
TEST(QwenEncoder, OnnxPairGivesMarkersAndOneRowPerEightFrames) {
  auto encoder = onnx_encoder(encoder_dir());
  ASSERT_TRUE(encoder.has_value()) << encoder.error();
  // 1.5 s: 150 frames, 19 rows after the front end's stride of 8.
  auto out = encoder->encode(tone(24000));
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  ASSERT_EQ(out->segments.size(), 3u);
  EXPECT_EQ(out->segments[0].tokens, (std::vector<std::int32_t>{7}));
  EXPECT_EQ(out->segments[2].tokens, (std::vector<std::int32_t>{8, 9}));
  const PromptSegment& block = out->segments[1];
  ASSERT_EQ(block.kind, PromptSegment::Kind::embeddings);
  EXPECT_EQ(block.rows, 19u);
  ASSERT_EQ(block.embeddings.size(), 19u * 1024u);

  auto rows = collect_encoder_rows(*out, 1024);
  ASSERT_TRUE(rows.has_value()) << rows.error().fmt();
  EXPECT_EQ(rows->rows, 19u);
  // Collecting checks the rows and passes them on unchanged.
  EXPECT_EQ(rows->embeddings, block.embeddings);
  // Different audio gives different rows: the rows come from the audio, not from the weights alone.
  auto silent = encoder->encode(std::vector<float>(24000, 0.0f));
  ASSERT_TRUE(silent.has_value());
  EXPECT_NE(silent->segments[1].embeddings, block.embeddings);
  // Even an empty utterance makes one frame and one row.
  auto empty = encoder->encode({});
  ASSERT_TRUE(empty.has_value()) << empty.error().fmt();
  EXPECT_EQ(empty->segments[1].rows, 1u);
}

TEST(QwenEncoder, MalformedEncodersFailWithTheirStage) {
  // The wrong_width pair emits 1000 floats for each of its 19 rows. That is a well-formed output,
  // so encode accepts it and only the check against 1024 refuses it. The other pairs fail inside
  // encode, and the prefix names the stage.
  const struct {
    const char* folder;
    const char* starts;  // the error's message begins with this
    bool at_collect;     // the encode succeeds and the row check fails
  } cases[] = {
      {"wrong_width", "encoder emitted 19000 floats for 19 tokens", true},
      {"flat_frontend", "frontend output: ", false},
      {"flat_encoder", "encoder output: ", false},
      {"wrong_input", "encoder: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto encoder = onnx_encoder(encoder_dir() / c.folder);
    // Even the malformed pairs open without error, so their faults appear only once audio is run
    // through them.
    ASSERT_TRUE(encoder.has_value()) << encoder.error();
    auto out = encoder->encode(tone(24000));
    if (c.at_collect) {
      ASSERT_TRUE(out.has_value()) << out.error().fmt();
      auto rows = collect_encoder_rows(*out, 1024);
      ASSERT_FALSE(rows.has_value());
      EXPECT_EQ(rows.error().kind(), QwenError::Kind::Runtime);
      EXPECT_EQ(rows.error().message(), c.starts);
      continue;
    }
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), QwenError::Kind::Runtime);
    // Only the beginning is compared, so the test does not depend on how the rest of the message
    // is worded.
    EXPECT_TRUE(out.error().message().starts_with(c.starts)) << out.error().message();
  }
}

// Returns the same prepared audio whatever it is given, so a test decides exactly which rows the
// caller has to check.
class ScriptedShared final : public SharedEncoder {
 public:
  explicit ScriptedShared(EncodedAudio audio) : audio_(std::move(audio)) {}
  std::expected<EncodedAudio, QwenError> encode(std::span<const float>) override { return audio_; }
  bool is_onnx() const override { return true; }
  std::uint32_t width() const override { return 1024; }

 private:
  EncodedAudio audio_;
};

TEST(QwenEncoder, SharedEncoderRowsAreCheckedBeforeUse) {
  auto audio = [](std::size_t floats, std::uint32_t rows, float poison = 0.0f) {
    EncodedAudio a;
    a.embeddings.assign(floats, 0.01f);
    // The odd value goes in the middle: of 3072 floats it is number 1536, inside the second of
    // three rows, so looking only at the first or last row would miss it.
    if (poison != 0.0f || std::isnan(poison)) a.embeddings[floats / 2] = poison;
    a.rows = rows;
    a.ms = 12;
    return a;
  };
  // The short case has 3069 floats for 3 rows. That divides evenly, so the check must compare with
  // the width of 1024 and not merely look for a remainder.
  const struct {
    const char* name;
    EncodedAudio audio;
    bool ok;
  } cases[] = {
      {"exact", audio(3 * 1024, 3), true},
      {"one float short per row", audio(3 * 1023, 3), false},
      {"a NaN", audio(3 * 1024, 3, std::numeric_limits<float>::quiet_NaN()), false},
      {"an infinity", audio(3 * 1024, 3, std::numeric_limits<float>::infinity()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QwenEncoder encoder(SharedEncoderRef{std::make_shared<ScriptedShared>(c.audio), {1}, {2}});
    auto out = encoder.encode(tone(1600));
    if (!c.ok) {
      ASSERT_FALSE(out.has_value());
      // A wrong size and a value that is not finite end in the same error.
      EXPECT_EQ(out.error(), QwenError::runtime("invalid shared encoder output"));
      continue;
    }
    ASSERT_TRUE(out.has_value());
    // The shared encoder reports a single time, which is passed on as the encode time, while the
    // mel time stays 0.
    EXPECT_EQ(out->encode_ms, 12u);
    EXPECT_EQ(out->mel_ms, 0u);
    ASSERT_EQ(out->segments.size(), 3u);
    EXPECT_EQ(out->segments[1].rows, 3u);
  }
}

TEST(QwenEncoder, MovedEncoderIsNotReady) {
  QwenEncoder encoder(MovedEncoder{});
  auto out = encoder.encode(tone(160));
  ASSERT_FALSE(out.has_value());
  // The kind is not-ready, not runtime: the encoder is gone, and no encode was attempted that
  // could have failed.
  EXPECT_EQ(out.error(), QwenError::not_ready("encoder moved to the cloud-only backend"));
}

TEST(QwenEncoder, StandaloneEncoderServesTwoCallersOneAtATime) {
  auto encoder = onnx_encoder(encoder_dir());
  ASSERT_TRUE(encoder.has_value()) << encoder.error();
  StandaloneEncoder shared(std::move(*encoder), 1024, true);
  // Both results start as errors, so a thread that never stored its result would fail the checks
  // below.
  std::expected<EncodedAudio, QwenError> a = std::unexpected(QwenError::runtime("unset"));
  std::expected<EncodedAudio, QwenError> b = a;
  // Each thread writes only its own result, and both are joined before the results are read, so
  // the test itself needs no lock.
  std::thread first([&] { a = shared.encode(tone(16000)); });
  std::thread second([&] { b = shared.encode(tone(16000)); });
  first.join();
  second.join();
  ASSERT_TRUE(a.has_value()) << a.error().fmt();
  ASSERT_TRUE(b.has_value()) << b.error().fmt();
  // 16000 samples are 100 frames, and 100 / 8 = 12.5 rounds up to 13 rows.
  EXPECT_EQ(a->rows, 13u);
  // Equal audio must give equal rows, so a difference here would mean that the two calls had
  // disturbed each other.
  EXPECT_EQ(a->embeddings, b->embeddings);
}

}  // namespace
}  // namespace kavrel::asr::qwen
