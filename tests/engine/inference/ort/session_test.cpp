/*
 * Checks the session wrapper against two real ONNX models and compares its three ways of running:
 * results copied out, values held by the caller, and buffers bound once. Suite setup picks the
 * runtime before a session is opened, and most tests then open theirs through the fixture's
 * helper. The speaker model covers float32 tensors and the sat model covers float16 ones. The
 * held-value and bound-buffer tests take a plain run on the same input as their reference, so they
 * need no stored result numbers.
 */
#include "engine/inference/ort/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/common/temp_dir.h"
#include "tests/support/models/test_models.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::inference {
namespace {

namespace fs = std::filesystem;

class OrtSession : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the first test of the suite, so the runtime is already
  // chosen when a test calls Session::open.
  static void SetUpTestSuite() { test::use_bundled_onnxruntime(); }
  static fs::path speaker_model() { return test::test_model_dir("speaker_encoder") / "ecapa_tdnn.onnx"; }
  static fs::path sat_model() { return test::test_model_dir("sat_segmenter") / "model.onnx"; }

  // A failed open records a non-fatal failure and returns null, because the ASSERT_ macros cannot
  // be used in a function that returns a value. Each caller therefore has to assert that the
  // pointer is not null before using it.
  static std::unique_ptr<Session> open(const fs::path& model) {
    SessionOptions options;
    options.intra_op_threads = 1;
    auto session = Session::open(model, options);
    EXPECT_TRUE(session.has_value()) << session.error().message;
    return session ? std::move(*session) : nullptr;
  }
};

// Middle dimension of the speaker input, whose shape is {1, kMelBins, frames}.
constexpr std::int64_t kMelBins = 80;
constexpr std::size_t kEmbedding = 192;

// Fills bins times frames floats with a sine wave, so 21 frames give 80 * 21 = 1680 values. The
// result depends on the arguments alone: the bound-run test calls it again with the same phase to
// get the same input back.
std::vector<float> mel_frames(std::int64_t frames, float phase) {
  std::vector<float> mel(static_cast<std::size_t>(kMelBins * frames));
  for (std::size_t i = 0; i < mel.size(); ++i) mel[i] = std::sin(static_cast<float>(i) * 0.01F + phase);
  return mel;
}

TEST_F(OrtSession, FailuresNameTheStepThatFailed) {
  auto tmp = testing::TempDir::create("kavrel-ort-session-");
  ASSERT_TRUE(tmp.has_value()) << tmp.error();
  const fs::path garbage = tmp->path() / "garbage.onnx";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a session tries to read it.
  std::ofstream(garbage) << "not a model";
  struct Case {
    const char* name;
    fs::path model;
    SessionOptions options;
    SessionStep step;
  };
  // Used twice: with the garbage file the failure must still be reported as model_load, and with
  // the speaker model the open must succeed, which shows that the options are not what made the
  // first one fail.
  SessionOptions all_steps;
  all_steps.optimization = GraphOptimization::all;
  all_steps.intra_op_threads = 1;
  all_steps.inter_op_threads = 1;
  all_steps.sequential = true;
  all_steps.cpu_memory_arena = false;
  const Case cases[] = {
      {"missing model", tmp->path() / "absent.onnx", {}, SessionStep::model_load},
      {"not a model", garbage, all_steps, SessionStep::model_load},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = Session::open(c.model, c.options);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().step, c.step);
    EXPECT_FALSE(session.error().message.empty());  // the runtime's own words
  }
  // Every option applied: the same session opens on a real model.
  auto opened = Session::open(speaker_model(), all_steps);
  EXPECT_TRUE(opened.has_value()) << opened.error().message;
}

TEST_F(OrtSession, NamesMetadataAndRunErrorsComeFromTheModel) {
  auto speaker = open(speaker_model());
  ASSERT_NE(speaker, nullptr);
  EXPECT_EQ(speaker->input_names().value(), std::vector<std::string>{"mel_spectrogram"});
  EXPECT_EQ(speaker->output_names().value(), std::vector<std::string>{"embedding"});

  auto sat = open(sat_model());
  ASSERT_NE(sat, nullptr);
  EXPECT_EQ(sat->custom_metadata("kavrel.sat_variant").value(), std::optional<std::string>{"synthetic-test"});
  // The lookup has two layers: the outer result tells whether the query worked, the inner optional
  // whether the key exists. An absent key is a success that holds nullopt, not an error.
  EXPECT_EQ(sat->custom_metadata("no.such.key").value(), std::nullopt);

  // An input the model does not have: the runtime's text, no outputs.
  std::vector<float> mel = mel_frames(21, 0.0F);
  // 1 * 80 * 21 = 1680 matches the length of mel, and the requested output exists, so the input
  // name is the only thing wrong with this run.
  const std::array<std::int64_t, 3> shape{1, kMelBins, 21};
  const std::array<NamedTensor, 1> wrong{{{"audio", TensorRef::of(mel, shape)}}};
  const std::array<const char*, 1> outputs{"embedding"};
  auto ran = speaker->run(wrong, outputs);
  ASSERT_FALSE(ran.has_value());
  EXPECT_FALSE(ran.error().empty());
}

TEST_F(OrtSession, Float16TensorsGoInAsBitsAndComeOutAsFloats) {
  auto sat = open(sat_model());
  ASSERT_NE(sat, nullptr);
  // "we will wait then": the generated table gives class 0 a logit of 5 for
  // "then" and -5 for every other token and class, scaled by the mask.
  std::vector<std::int64_t> ids{4, 5, 6, 12};
  std::vector<std::uint16_t> mask{0x3C00, 0x3C00, 0x3800, 0x4000};  // 1.0, 1.0, 0.5, 2.0 in half precision
  const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(ids.size())};
  const std::array<NamedTensor, 2> inputs{{
      {"input_ids", TensorRef::of(ids, shape)},
      {"attention_mask", TensorRef::of_float16(mask, shape)},
  }};
  // Held by value because value() is called on a temporary result. It must also outlive the run,
  // since outputs keeps just the c_str() pointer of the first name.
  const auto names = sat->output_names().value();
  ASSERT_FALSE(names.empty());
  const std::array<const char*, 1> outputs{names.front().c_str()};
  auto ran = sat->run(inputs, outputs);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  ASSERT_EQ(ran->size(), 1U);
  const Tensor& logits = (*ran)[0];
  EXPECT_EQ(logits.type, ElementType::float16);
  EXPECT_EQ(logits.shape, (std::vector<std::int64_t>{1, static_cast<std::int64_t>(ids.size()), 2}));
  ASSERT_EQ(logits.values.size(), ids.size() * 2);
  // Two classes per token, in token order. The first three ids are not "then", so both classes get
  // -5 times the mask: -5, -5 and, at 0.5, -2.5. The last id gets 5 and -5 times 2.0. These
  // numbers are exact in half precision, so the comparison needs no tolerance.
  const std::vector<float> want{-5.0F, -5.0F, -5.0F, -5.0F, -2.5F, -2.5F, 10.0F, -10.0F};
  EXPECT_EQ(logits.values, want);
}

TEST_F(OrtSession, HeldValuesRunWithoutCopiesAndReadLikeCopiedOutputs) {
  auto sat = open(sat_model());
  ASSERT_NE(sat, nullptr);
  std::vector<std::int64_t> ids{4, 5, 6, 12};
  std::vector<std::uint16_t> mask{0x3C00, 0x3C00, 0x3800, 0x4000};
  const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(ids.size())};
  const std::array<NamedTensor, 2> tensors{{
      {"input_ids", TensorRef::of(ids, shape)},
      {"attention_mask", TensorRef::of_float16(mask, shape)},
  }};
  const auto names = sat->output_names().value();
  ASSERT_FALSE(names.empty());
  const std::array<const char*, 1> output_names{names.front().c_str()};
  // With as_bits the float16 output is read from the tensor's half member as raw 16-bit words,
  // which lets the loop below compare bit for bit.
  auto copied = sat->run(tensors, output_names, HalfOutputs::as_bits);
  ASSERT_TRUE(copied.has_value()) << copied.error();

  EXPECT_EQ(sat->output_type(names.front()), std::optional{ElementType::float16});
  EXPECT_EQ(sat->output_type("no such output"), std::nullopt);

  std::array<Value, 2> inputs;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    // The value refers to the caller's buffer, so ids and mask must stay alive and keep their
    // storage for as long as inputs is used.
    auto made = sat->value_over(tensors[i].tensor);
    ASSERT_TRUE(made.has_value()) << made.error();
    inputs[i] = std::move(*made);
  }
  const std::array<const char*, 2> input_names{"input_ids", "attention_mask"};
  std::array<Value, 1> outputs;
  // Twice into the same slot: the second run's value replaces the first's, and the inputs,
  // read where the caller keeps them, see the change made between the runs.
  for (const std::uint16_t last : {std::uint16_t{0x3C00}, std::uint16_t{0x4000}}) {
    SCOPED_TRACE(last);
    // Writing an element leaves the vector's storage where it is, while growing mask could move
    // it. The last mask goes from 1.0 to 2.0, which doubles the last token's logits, so an output
    // left over from the first pass would not match in the second.
    mask.back() = last;
    auto want = sat->run(tensors, output_names, HalfOutputs::as_bits);
    ASSERT_TRUE(want.has_value()) << want.error();
    ASSERT_TRUE(sat->run(input_names, inputs, output_names, outputs).has_value());
    ASSERT_TRUE(outputs[0]);
    const auto view = outputs[0].view();
    ASSERT_TRUE(view.has_value()) << view.error();
    EXPECT_EQ(view->type, ElementType::float16);
    EXPECT_EQ(view->shape, (*want)[0].shape);
    ASSERT_EQ(view->count, (*want)[0].half.size());
    // count is a number of elements, not bytes, so it can be added to the typed pointer directly.
    const auto* bits = static_cast<const std::uint16_t*>(view->data);
    EXPECT_EQ(std::vector<std::uint16_t>(bits, bits + view->count), (*want)[0].half);
  }

  // The runtime's refusal comes back as its text; names and values that differ in number are refused first.
  const std::array<const char*, 2> wrong_names{"input_ids", "no_such_input"};
  auto refused = sat->run(wrong_names, inputs, output_names, outputs);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().empty());
  EXPECT_FALSE(sat->run(std::span(input_names).first(1), inputs, output_names, outputs).has_value());

  // An empty value tests false, yet view() on it succeeds and reports the type other. A successful
  // view alone does not prove that there is data to read.
  Value empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.view().value().type, ElementType::other);
}

TEST_F(OrtSession, BoundRunsReadAndWriteTheCallersBuffersInPlace) {
  auto speaker = open(speaker_model());
  ASSERT_NE(speaker, nullptr);
  constexpr std::int64_t kFrames = 21;
  const std::array<std::int64_t, 3> in_shape{1, kMelBins, kFrames};
  const std::array<std::int64_t, 2> out_shape{1, static_cast<std::int64_t>(kEmbedding)};
  const std::array<const char*, 1> output_names{"embedding"};

  // What a plain run gives for two different inputs.
  std::vector<std::vector<float>> expected;
  for (float phase : {0.0F, 1.5F}) {
    std::vector<float> mel = mel_frames(kFrames, phase);
    const std::array<NamedTensor, 1> inputs{{{"mel_spectrogram", TensorRef::of(mel, in_shape)}}};
    auto ran = speaker->run(inputs, output_names);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    ASSERT_EQ((*ran)[0].type, ElementType::float32);
    ASSERT_EQ((*ran)[0].values.size(), kEmbedding);
    expected.push_back((*ran)[0].values);
  }
  // If both inputs gave the same embedding, a bound run that missed the change of input would
  // still pass below.
  ASSERT_NE(expected[0], expected[1]);

  // Bound once; each run reads the input buffer as it is now and writes the output buffer.
  std::vector<float> mel(static_cast<std::size_t>(kMelBins * kFrames));
  // A run that did not write here would leave the -1 filler in place for the comparison to find.
  std::vector<float> embedding(kEmbedding, -1.0F);
  const std::array<NamedTensor, 1> inputs{{{"mel_spectrogram", TensorRef::of(mel, in_shape)}}};
  const std::array<NamedTensor, 1> outputs{{{"embedding", TensorRef::of(embedding, out_shape)}}};
  // From here on mel and embedding must keep their size and address, because the later runs take
  // no tensors of their own.
  ASSERT_TRUE(speaker->bind(inputs, outputs).has_value());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // The phases must follow the order of the loop that filled expected: 0.0 first, then 1.5.
    const std::vector<float> fresh = mel_frames(kFrames, i == 0 ? 0.0F : 1.5F);
    // Copying writes through the existing storage. Move-assigning a new vector to mel would swap
    // that storage and leave the binding at the old address.
    std::copy(fresh.begin(), fresh.end(), mel.begin());  // into the bound buffer itself
    auto ran = speaker->run_bound();
    ASSERT_TRUE(ran.has_value()) << ran.error();
    ASSERT_EQ(embedding.size(), kEmbedding);
    // EXPECT_FLOAT_EQ accepts a difference of up to 4 ULPs, so the bound and plain runs need not
    // agree to the last bit.
    for (std::size_t k = 0; k < kEmbedding; ++k) EXPECT_FLOAT_EQ(embedding[k], expected[i][k]) << k;
  }
}

}  // namespace
}  // namespace kavrel::inference
