// The streaming Paraformer on the real sherpa-onnx with the tiny generated
// encoder and decoder (scripts/test_models/streaming_paraformer.py): espeak-ng
// speech in 20 ms chunks through the online controller, the whole-buffer path
// the offline controller uses, and the refusal, before sherpa-onnx sees them,
// of every file in that folder sherpa-onnx would end the process on.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/asr/recognizers/controllers.h"
#include "engine/asr/recognizers/model_census.h"
#include "engine/asr/recognizers/sherpa_recognizer.h"
#include "engine/inference/sherpa/sherpa_loader.h"
#include "tests/runtimes/controller_feed.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/runtimes/sherpa_speech.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/models/test_models.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::asr {
namespace {

namespace fs = std::filesystem;
using kavrel::test::kSampleRate;

using ParaformerShared = kavrel::test::SherpaAndSpeech;

// Loads the library and makes the speech on the first call; later calls return the same object. It
// is allocated with new and not deleted, so the reference stays valid until the process ends,
// during the destruction of other statics too.
const ParaformerShared& paraformer_shared() {
  static const ParaformerShared* instance = [] {
    // Scoped to this lambda: the tests work from the speech samples held in memory, not from files
    // in this folder.
    auto wav_dir = kavrel::testing::TempDir::create("kavrel-paraformer-");
    if (!wav_dir) {
      // The failure is recorded in whichever test calls first. The default object lets that
      // caller's own assertions run instead of dereferencing an error.
      ADD_FAILURE() << wav_dir.error();
      return new ParaformerShared();
    }
    return new ParaformerShared(kavrel::test::load_sherpa_and_speech(wav_dir->path()));
  }();
  return *instance;
}

fs::path paraformer_dir() { return kavrel::test::test_model_dir("streaming_paraformer"); }

// The defaults name a valid model, so a test can replace one file and leave the rest good.
// model_path repeats the encoder path, while params carries encoder and decoder as text.
SherpaModelConfig paraformer_config(std::string id, const std::string& encoder = "encoder.int8.onnx",
                                    const std::string& decoder = "decoder.int8.onnx",
                                    const std::string& tokens = "tokens.txt") {
  const fs::path dir = paraformer_dir();
  SherpaModelConfig c;
  c.id = std::move(id);
  c.family = ModelFamily::StreamingParaformer;
  c.streaming = true;
  c.model_path = dir / encoder;
  c.tokens_path = dir / tokens;
  // The alternative held by params must fit the family; FactoryRefusalsNameTheirCause breaks this
  // pairing on purpose.
  c.params = StreamingParaformerParams{(dir / encoder).string(), (dir / decoder).string()};
  return c;
}

using kavrel::test::feed_in_20ms_chunks;
using ParaformerRun = kavrel::test::Utterance;

TEST(StreamingParaformer, SpeechThroughTheOnlineControllerGivesInterimsAndAFinal) {
  const ParaformerShared& s = paraformer_shared();
  // Missing speech is stopped here, apart from the decoding failures that would look the same
  // further down.
  ASSERT_FALSE(s.speech.empty());
  auto recognizer = sherpa_real::create_for_model(s.runtime, paraformer_config("streaming_paraformer_online"));
  ASSERT_TRUE(recognizer.has_value()) << recognizer.error().text();
  EXPECT_TRUE(recognizer->is_streaming());
  EXPECT_NE(recognizer->paraformer(), nullptr);
  EXPECT_EQ(recognizer->provider_index(), 0);
  EXPECT_EQ(recognizer->precision(), 0);
  // Built directly, because wrap_recognizer goes by the id and would give this one to the offline
  // controller. The recognizer is moved in, so the checks on it come first.
  OnlineController controller{std::move(*recognizer)};

  ParaformerRun run = feed_in_20ms_chunks(controller, s.speech);
  // Two interims give the loop at least one pair to compare and make back() below valid.
  ASSERT_GE(run.interims.size(), 2u);
  for (std::size_t i = 1; i < run.interims.size(); ++i) {
    // An interim must begin with the one before it: text may be appended but not revised. "ab"
    // then "abc" passes, "ab" then "ac" fails.
    EXPECT_TRUE(run.interims[i].starts_with(run.interims[i - 1])) << "interims grow while speech goes on";
  }
  EXPECT_FALSE(run.final.text.empty());
  EXPECT_TRUE(run.final.text.starts_with(run.interims.back()));
  // The final must hand back as many samples as were fed, so a dropped or repeated chunk fails
  // here.
  EXPECT_EQ(run.final.audio.size(), s.speech.size());

  // The final replaced the stream: the same speech decodes the same way again,
  // and silence alone gives no text at all.
  ParaformerRun again = feed_in_20ms_chunks(controller, s.speech);
  EXPECT_EQ(again.final.text, run.final.text);
  // Two seconds of zeros, 32000 samples or 100 chunks. Run last on the same controller, it would
  // also show text left over from the earlier utterances.
  ParaformerRun quiet = feed_in_20ms_chunks(controller, std::vector<float>(2 * kSampleRate, 0.0f));
  EXPECT_TRUE(quiet.interims.empty());
  EXPECT_TRUE(quiet.final.text.empty());

  // The census is looked up by model id, so this id differs from those of the other tests here.
  auto entry = model_census::entry("streaming_paraformer_online");
  ASSERT_TRUE(entry.has_value());
  EXPECT_GT(entry->decodes, 0u);
  EXPECT_EQ(entry->record.backend, "sherpa-onnx");
}

TEST(StreamingParaformer, WholeBufferDecodeAndTheOfflineControllerForOtherIds) {
  const ParaformerShared& s = paraformer_shared();
  auto recognizer = sherpa_real::create_for_model(s.runtime, paraformer_config("paraformer_zh_stream"));
  ASSERT_TRUE(recognizer.has_value()) << recognizer.error().text();

  // An empty buffer is valid input with empty text as its answer, not an error.
  auto none = recognizer->transcribe(kSampleRate, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto first = recognizer->transcribe(kSampleRate, s.speech);
  ASSERT_TRUE(first.has_value());
  // Checked first because the repeat below falls back to an empty string on error, which must not
  // equal a good result.
  EXPECT_FALSE(first->empty());
  // Each whole-buffer decode runs on a fresh stream.
  EXPECT_EQ(recognizer->transcribe(kSampleRate, s.speech).value_or(""), *first);

  // Fed in steps, an empty block leaves the stream as it was.
  const auto half = std::span<const float>{s.speech}.first(s.speech.size() / 2);
  auto partial = recognizer->feed_and_decode(half);
  ASSERT_TRUE(partial.has_value());
  EXPECT_FALSE(recognizer->is_ready());
  // The "?" fallback keeps an error from matching, even if the partial text is empty.
  EXPECT_EQ(recognizer->feed_and_decode({}).value_or("?"), *partial);
  EXPECT_FALSE(recognizer->is_ready());
  // The half-fed stream is cleared before the recognizer is handed on, so the controller starts
  // without leftover text.
  ASSERT_TRUE(recognizer->reset_stream().has_value());
  EXPECT_TRUE(recognizer->current_text().empty());

  // Without "streaming_zipformer" in its id the offline controller takes it and
  // decodes through the whole-buffer path.
  auto controller = controllers::wrap_recognizer(std::move(*recognizer));
  // The pointer is non-null for an OfflineController or a class derived from it, which proves the
  // choice made from the id.
  ASSERT_NE(dynamic_cast<OfflineController*>(controller.get()), nullptr);
  ParaformerRun run = feed_in_20ms_chunks(*controller, s.speech);
  EXPECT_FALSE(run.final.text.empty());
}

TEST(StreamingParaformer, LibraryConfigurationCarriesTheFamilysFixedValues) {
  const fs::path dir = paraformer_dir();
  // Paths, thread count and debug are set here; the other values expected below come from create()
  // or the struct's defaults.
  ParaformerOnlineSettings settings;
  settings.encoder = (dir / "encoder.int8.onnx").string();
  settings.decoder = (dir / "decoder.int8.onnx").string();
  settings.tokens = (dir / "tokens.txt").string();
  settings.num_threads = 1;
  settings.debug = true;
  kavrel::test::StderrCapture capture;
  auto made = ParaformerOnlineRecognizer::create(paraformer_shared().runtime, settings);
  const std::string printed = capture.finish();
  ASSERT_TRUE(made.has_value()) << made.error().text();
  // The std::string wrappers give the braced list one element type, without which the loop could
  // not deduce it. The empty transducer paths show that encoder and decoder landed in the
  // Paraformer's fields and not in the transducer's.
  for (const std::string& expected :
       {"paraformer=OnlineParaformerModelConfig(encoder=\"" + settings.encoder + "\", decoder=\"" + settings.decoder + "\")",
        std::string{"transducer=OnlineTransducerModelConfig(encoder=\"\", decoder=\"\", joiner=\"\")"},
        "tokens=\"" + settings.tokens + "\"", std::string{"model_type=\"paraformer\""},
        std::string{"max_active_paths=4"}, std::string{"decoding_method=\"greedy_search\""},
std::string{"min_trailing_silence=2.4"},
        std::string{"min_trailing_silence=1.2"}, std::string{"min_utterance_length=20"}}) {
    EXPECT_NE(printed.find(expected), std::string::npos) << expected;
  }
}

// Each of these ends the process inside sherpa-onnx 1.13.8 (exit, abort,
// segmentation fault or division by zero), most only once speech makes the
// first token fire; each is refused at creation instead. The Zipformer2 pair
// stands for any encoder that is not a Paraformer's.
TEST(StreamingParaformer, FilesSherpaWouldEndTheProcessOnAreRefusedFirst) {
  const ParaformerShared& s = paraformer_shared();
  const fs::path zipformer = kavrel::test::test_model_dir("zipformer2_streaming");
  // error is a part of the message, not the whole; the loop checks the prefix the rows share
  // separately.
  struct Case {
    SherpaModelConfig config;
    std::string error;
  };
  // Only params points at the foreign files; model_path and tokens_path still name the
  // Paraformer's, so the refusal must come from looking at the encoder and decoder in params.
  SherpaModelConfig transducer_files = paraformer_config("para_zipformer_files");
  transducer_files.params = StreamingParaformerParams{(zipformer / "encoder.int8.onnx").string(),
                                                      (zipformer / "decoder.int8.onnx").string()};
  const Case cases[] = {
      {paraformer_config("para_no_kernel", "encoder_no_kernel.onnx"), "missing metadata `decoder_kernel_size`"},
      {paraformer_config("para_zero_shift", "encoder_zero_shift.onnx"),
       "metadata `lfr_window_shift` is not a positive integer: 0"},
      {paraformer_config("para_short_mean", "encoder_short_mean.onnx"),
       "metadata `neg_mean` holds 80 values, expected 560"},
      {paraformer_config("para_three_blocks", "encoder_three_blocks.onnx"),
       "decoder has 6 inputs, expected 7 (decoder_num_blocks 3)"},
      {paraformer_config("para_small_kernel", "encoder_small_kernel.onnx"), "dimension 2 is 10, expected 4"},
      {paraformer_config("para_no_alphas", "encoder_no_alphas.onnx"), "encoder has 2 outputs, expected 3"},
      {paraformer_config("para_int64", "encoder_int64_lengths.onnx"), "is int64, expected int32"},
      {paraformer_config("para_no_ids", "encoder.int8.onnx", "decoder_no_ids.onnx"),
       "decoder has 3 outputs, expected 4 (decoder_num_blocks 2)"},
      {paraformer_config("para_short_tokens", "encoder.int8.onnx", "decoder.int8.onnx", "tokens_short.txt"),
       "the decoder picks among 64 tokens, the tokens file names 10"},
      {paraformer_config("para_bad_token_line", "encoder.int8.onnx", "decoder.int8.onnx", "tokens_bad_line.txt"),
       "tokens_bad_line.txt line 65 is not a symbol and an id"},
      {transducer_files, "missing metadata `vocab_size`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.id);
    auto made = sherpa_real::create_for_model(s.runtime, c.config);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind, SherpaError::Kind::InitializationFailed);
    const std::string text = made.error().text();
    // The prefix shows that creating the online recognizer was the step that refused; the cause
    // follows it and differs per row.
    EXPECT_TRUE(text.starts_with("Failed to initialize recognizer: Failed to create online recognizer: "));
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
  }
}

TEST(StreamingParaformer, FactoryRefusalsNameTheirCause) {
  const ParaformerShared& s = paraformer_shared();
  SherpaModelConfig missing = paraformer_config("para_missing", "encoder.int8.onnx", "no_such_decoder.onnx");
  SherpaModelConfig wrong_params = paraformer_config("para_wrong_params");
  // The family still says StreamingParaformer, so the factory finds a params alternative it cannot
  // use.
  wrong_params.params = TransducerParams{};
  // Holds a reference, unlike the Case of the test above, so missing and wrong_params must outlive
  // the array.
  struct Case {
    const SherpaModelConfig& config;
    std::string text;
  };
  // The paths are read back from params to match what the message prints. Both are listed although
  // the decoder alone is missing.
  const Case cases[] = {
      {missing, "Failed to initialize recognizer: Model files not found: encoder=" +
                    std::get<StreamingParaformerParams>(missing.params).encoder +
                    ", decoder=" + std::get<StreamingParaformerParams>(missing.params).decoder},
      {wrong_params, "Failed to initialize recognizer: Invalid StreamingParaformer configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.id);
    // Called directly to bypass the file check in create_for_model, which would otherwise answer
    // first for the missing decoder.
    auto made = sherpa_real::create_recognizer(s.runtime, c.config, "cpu");
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().text(), c.text);
  }
  // With a file missing the loader's entry point refuses before any family code runs.
  auto loaded = sherpa_real::create_for_model(s.runtime, missing);
  ASSERT_FALSE(loaded.has_value());
  // The id in place of the paths, and no "Failed to initialize recognizer" prefix, tell the entry
  // point's refusal from the factory's for the same configuration.
  EXPECT_EQ(loaded.error().text(), "Model files not found: Model files not found for: para_missing");
}

}  // namespace
}  // namespace kavrel::asr
