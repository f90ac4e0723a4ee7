// sherpa-onnx's streaming recognizer, driven through the structs we declare in
// engine/inference/sherpa/recognition.h with the synthetic streaming Zipformer2: the debug
// print of the parsed config proves the layout, and speech fed in 20 ms chunks
// proves that the model is accepted and decodes through that layout.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/inference/sherpa/sherpa_loader.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/models/test_models.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::asr {
namespace {

using namespace kavrel::inference::sherpa;

class SherpaOnline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& loaded = kavrel::test::bundled_sherpa();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    // A borrowed pointer: the fixture does not own the loaded library and has no teardown for it.
    runtime_ = &*loaded;
  }
  static const inference::SherpaOnlineApi& api() { return runtime_->online; }

  // Distinct values in every field we set, so a field read from the wrong
  // place shows in the debug print.
  struct Paths {
    // Owns the strings whose c_str() pointers config() stores, so a Paths object must outlive the
    // configuration built from it and the calls that use it.
    std::string encoder, decoder, joiner, tokens;
  };
  static Paths model_paths() {
    const auto dir = kavrel::test::test_model_dir("zipformer2_streaming");
    return {(dir / "encoder.int8.onnx").string(), (dir / "decoder.int8.onnx").string(),
            (dir / "joiner.int8.onnx").string(), (dir / "tokens.txt").string()};
  }
  static SherpaOnnxOnlineRecognizerConfig config(const Paths& p, int debug) {
    // Value-initialised, so fields not named below are zero or null.
    SherpaOnnxOnlineRecognizerConfig c{};
    c.feat_config = {16000, 80};
    c.model_config.transducer = {p.encoder.c_str(), p.decoder.c_str(), p.joiner.c_str()};
    // The other model families get empty paths, which leaves the transducer as the one family with
    // files.
    c.model_config.paraformer = {"", ""};
    c.model_config.zipformer2_ctc = {""};
    c.model_config.tokens = p.tokens.c_str();
    c.model_config.num_threads = 1;
    c.model_config.provider = "cpu";
    c.model_config.debug = debug;
    c.model_config.model_type = "";
    c.model_config.modeling_unit = "";
    c.model_config.bpe_vocab = "";
    c.model_config.tokens_buf = "";
    c.model_config.nemo_ctc = {""};
    c.model_config.t_one_ctc = {""};
    c.decoding_method = "greedy_search";
    c.max_active_paths = 7;
    c.enable_endpoint = 1;
    // Halves and quarters have exact binary forms, so these values print as written and can be
    // searched for as text.
    c.rule1_min_trailing_silence = 2.5f;
    c.rule2_min_trailing_silence = 1.25f;
    c.rule3_min_utterance_length = 19.5f;
    c.hotwords_file = "";
    c.hotwords_score = 1.75f;
    c.ctc_fst_decoder_config = {"", 3001};
    c.rule_fsts = "";
    c.rule_fars = "";
    c.blank_penalty = 0.25f;
    c.hotwords_buf = "";
    c.hr = {"", "", ""};
    return c;
  }

  static inline const inference::SherpaRuntime* runtime_ = nullptr;
};

TEST_F(SherpaOnline, DebugPrintShowsTheValuesWeSet) {
  const Paths paths = model_paths();
  const auto c = config(paths, 1);
  // The capture spans the create call alone, since that is when the library prints the parsed
  // configuration. finish() comes before the assertion so that the text can go into the failure
  // message.
  kavrel::test::StderrCapture capture;
  const SherpaOnnxOnlineRecognizer* recognizer = api().create_recognizer(&c);
  const std::string printed = capture.finish();
  ASSERT_NE(recognizer, nullptr) << printed;
  api().destroy_recognizer(recognizer);
  // The rule1 entry includes the start of its rule, which ties 2.5 to rule1; 1.25 and 19.5 are
  // recognised by being different from the other values.
  const std::string expected[] = {
      "encoder=\"" + paths.encoder + "\"",
      "decoder=\"" + paths.decoder + "\"",
      "joiner=\"" + paths.joiner + "\"",
      "tokens=\"" + paths.tokens + "\"",
      "num_threads=1",
      "provider=\"cpu\"",
      "max_active_paths=7",
      "rule1=EndpointRule(must_contain_nonsilence=False, min_trailing_silence=2.5",
      "min_trailing_silence=1.25",
      "min_utterance_length=19.5",
      "enable_endpoint=True",
      "hotwords_score=1.75",
      "max_active=3001",
      "blank_penalty=0.25",
      "decoding_method=\"greedy_search\"",
  };
  for (const auto& text : expected) {
    EXPECT_NE(printed.find(text), std::string::npos) << "missing " << text << " in:\n" << printed;
  }
}

TEST_F(SherpaOnline, SyntheticZipformerDecodesSpeechInSmallChunks) {
  if (!kavrel::test::have_program("espeak-ng") || !kavrel::test::have_program("sox")) {
    GTEST_SKIP() << "espeak-ng and sox are installed by scripts/bootstrap";
  }
  auto dir = kavrel::testing::TempDir::create("sherpa-online-");
  ASSERT_TRUE(dir.has_value());
  auto speech = kavrel::test::synthesize_speech("hello world, this is a test", dir->path());
  ASSERT_TRUE(speech.has_value()) << speech.error();

  const Paths paths = model_paths();
  const auto c = config(paths, 0);
  const SherpaOnnxOnlineRecognizer* recognizer = api().create_recognizer(&c);
  ASSERT_NE(recognizer, nullptr);
  const SherpaOnnxOnlineStream* stream = api().create_stream(recognizer);
  ASSERT_NE(stream, nullptr);
  const std::size_t chunk = 320;  // 20 ms
  // Compared at the end with a lower bound built on whole seconds. For 2 s of speech, 32000 /
  // 16000 * 3 - 1 gives 5, while 2 s holds 6 full steps of 320 ms.
  int decodes = 0;
  // std::min shortens the last chunk so that no read passes the end: 1000 samples go in as 320,
  // 320, 320 and 40.
  for (std::size_t at = 0; at < speech->size(); at += chunk) {
    const auto n = static_cast<std::int32_t>(std::min(chunk, speech->size() - at));
    api().accept_waveform(stream, 16000, speech->data() + at, n);
    // One 20 ms chunk is much shorter than a decode step, so many rounds skip this loop; when
    // there is enough audio it repeats until the stream is no longer ready.
    while (api().is_ready(recognizer, stream) == 1) {
      api().decode(recognizer, stream);
      ++decodes;
    }
  }
  // Tells the stream that no more audio follows; the second loop then decodes whatever is ready
  // after that.
  api().input_finished(stream);
  while (api().is_ready(recognizer, stream) == 1) {
    api().decode(recognizer, stream);
    ++decodes;
  }
  const char* json = api().result_json(recognizer, stream);
  ASSERT_NE(json, nullptr);
  // Copied because the JSON buffer is released on the next line, while result is still searched
  // after that.
  const std::string result = json;
  api().destroy_result_json(json);
  // Released in reverse order of creation: the stream was made from the recognizer.
  api().destroy_stream(stream);
  api().destroy_recognizer(recognizer);

  // 32 feature frames (320 ms) per decode call.
  EXPECT_GE(decodes, static_cast<int>(speech->size() / 16000 * 3) - 1);
  // The random weights spell nonsense, but some tokens come out.
  EXPECT_NE(result.find("\"tokens\": [\""), std::string::npos) << result;
}

}  // namespace
}  // namespace kavrel::asr
