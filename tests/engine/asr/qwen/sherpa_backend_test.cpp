// The sherpa-onnx Qwen3-ASR backend on the real library and the synthetic
// three-graph model (scripts/test_models/qwen3_asr_sherpa.py). sherpa-onnx
// ends the process on a model it cannot use, so whatever could hand it one
// runs in a forked child first and the parent reads how the child ended.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/asr/qwen/sherpa_backend.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/models/test_models.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::asr::qwen {
namespace {

namespace fs = std::filesystem;

// Builds and runs the sherpa-onnx recognizer on generated model folders, with a forked child as a
// shield for models that might end the process. The child sends its result through a pipe, and the
// parent turns that text and the way the child ended into a ChildEnd. The fixture loads the
// library once per test and gives it a temporary folder, where tests change copies of the models
// and not the originals. Tests that decode in the parent first pass the model through
// probed_model() and stop if that recorded a failure.
struct ChildEnd {
  bool exited = false;  // ended through exit (not a signal)
  int code = -1;        // its exit status, or the signal
  std::string report;   // what the child wrote before it ended
};

// The child's whole run: an exception that leaves it ends the child (std::terminate) instead of
// unwinding into the test framework's copy of the parent.
std::string child_run(const std::function<std::string()>& body) noexcept { return body(); }

// Runs `body` in a forked child; the child writes body's answer to a pipe and exits 0.
ChildEnd in_child(const std::function<std::string()>& body) {
  int fds[2];
  // The default result has `exited` false, so callers that check the ending treat a missing pipe
  // as a failed run and not as a success with an empty report.
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string report = child_run(body);
    const char* p = report.data();
    std::size_t left = report.size();
    // write() may take fewer bytes than it was given, so the loop goes on from where it stopped.
    while (left > 0) {
      const ssize_t n = write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    // _exit skips the exit handlers and stream buffers copied from the parent. Returning instead
    // would let the child carry on with the parent's remaining tests.
    _exit(0);
  }
  // The parent has to close its copy of the write end, because read() reports the end of the data
  // only when no writer is left. Otherwise the loop below would hang after the child has gone.
  close(fds[1]);
  ChildEnd end;
  char buffer[512];
  // The pipe is drained before waitpid(). With the opposite order a report larger than the pipe's
  // buffer would block the child in write() while the parent waited for it to end.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) end.report.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  end.exited = WIFEXITED(status);
  end.code = end.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return end;
}

std::string describe(const ChildEnd& end) {
  return end.exited ? "exit " + std::to_string(end.code) : "signal " + std::to_string(end.code);
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the calling test.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path synthetic_model() { return test::test_model_dir("qwen3_asr_sherpa"); }

class SherpaBackendTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so tests can use library_ and dir_
  // without checking them.
  void SetUp() override {
    test::use_bundled_onnxruntime();
    const auto& loaded = test::bundled_sherpa();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    library_ = std::make_shared<inference::SherpaRuntime>(*loaded);
    auto dir = testing::TempDir::create("kavrel-sherpa-qwen-");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    dir_.emplace(std::move(*dir));
  }

  // A copy of a generated model folder: every build writes ort.config into it.
  fs::path copy_model(const fs::path& source, const std::string& name = "model") {
    const fs::path target = dir_->path() / name;
    fs::copy(source, target, fs::copy_options::recursive);
    // The synthetic model keeps its broken variants in subfolders, which are no part of a usable
    // model. When the source is itself one of those variants the folders are absent, and
    // remove_all does nothing.
    for (const char* nested : {"encoder_three_inputs", "conv_80_features"}) fs::remove_all(target / nested);
    return target;
  }

  SherpaBackendConfig config_for(const fs::path& model_dir) const {
    SherpaBackendConfig c;
    c.model_dir = model_dir;
    c.provider = "cpu";
    c.num_threads = 1;
    c.library = library_;
    return c;
  }

  // The synthetic model, once the child built it and decoded `samples` without dying.
  fs::path probed_model(const std::vector<float>& samples) {
    const fs::path model = copy_model(synthetic_model());
    const SherpaBackendConfig c = config_for(model);
    // The child goes through both the build and a first decode, since a bad model can end the
    // process at either. Only its copy of the backend is lost, so the parent has to build its own
    // afterwards.
    const ChildEnd end = in_child([&]() -> std::string {
      auto backend = SherpaBackend::build(c);
      if (!backend) return "build: " + backend.error().fmt();
      auto out = (*backend)->decode(samples, 16000, std::nullopt);
      return out ? "text: " + out->text : "decode: " + out.error().fmt();
    });
    // EXPECT is used because ASSERT cannot leave a function that returns a value. The path is
    // returned even after a failure, so callers have to look at HasFailure() before they build in
    // the parent.
    EXPECT_TRUE(end.exited && end.code == 0) << "the synthetic model ended the child (" << describe(end) << ")";
    EXPECT_EQ(end.report, "text: " + read_file(synthetic_model() / "transcript.txt"));
    return model;
  }

  std::vector<float> speech(const std::string& text) {
    auto samples = test::synthesize_speech(text, dir_->path());
    EXPECT_TRUE(samples.has_value()) << samples.error();
    // If synthesis fails, one second of silence at 16 kHz stands in. The failure is already
    // recorded and the caller still has samples to work with.
    return samples.value_or(std::vector<float>(16000, 0.0F));
  }

  std::shared_ptr<const inference::SherpaRuntime> library_;
  // Optional because the folder is created in SetUp(), where a failure can be asserted, and not
  // when the fixture is constructed.
  std::optional<testing::TempDir> dir_;
};

TEST_F(SherpaBackendTest, DecodesSpeechAndWritesTheProviderFileEachBuild) {
  const std::vector<float> samples = speech("hello world");
  const fs::path model = probed_model(samples);
  if (HasFailure()) return;

  auto first = SherpaBackend::build(config_for(model));
  ASSERT_TRUE(first.has_value()) << first.error().fmt();
  // The second build finds the ort.config of the first. The exact comparison below would fail if
  // it appended to that file instead of replacing it.
  auto second = SherpaBackend::build(config_for(model));
  ASSERT_TRUE(second.has_value()) << second.error().fmt();
  EXPECT_EQ(read_file(model / "ort.config"),
            "# Generated by kavrel; see asr::qwen::sherpa_backend.\nGraphOptimizationLevel=2\n");
  std::size_t configs = 0;
  // The comparison adds 0 or 1 for each entry of the folder.
  for (const auto& entry : fs::directory_iterator(model)) configs += entry.path().filename() == "ort.config";
  EXPECT_EQ(configs, 1U);
  auto provider = SherpaBackend::provider_string(config_for(model));
  ASSERT_TRUE(provider.has_value());
  EXPECT_EQ(*provider, "cpu:" + (model / "ort.config").string());

  auto out = (*second)->decode(samples, 16000, std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  EXPECT_EQ(out->text, "hello world");
  EXPECT_EQ(out->language, std::nullopt);
  // The backend leaves fields empty when the library has no figure for them, so callers must not
  // count on a confidence or on stage times.
  EXPECT_EQ(out->confidence, std::nullopt) << "the result carries no token probabilities";
  EXPECT_EQ(out->stages, std::nullopt);
  EXPECT_EQ((*second)->engine_id(), "sherpa-qwen3-asr");
  EXPECT_EQ((*second)->model_id(), "qwen3-asr-0.6b");
  EXPECT_FALSE((*second)->set_biasing("Ashe"));
  EXPECT_FALSE((*second)->unavailable());
  EXPECT_FALSE((*second)->fully_accelerated());
}

// The missing entries come in a fixed order, whatever is present: front end, encoder, decoder,
// tokenizer. This check looks only at presence and kind: a one-byte encoder.onnx and an empty
// tokenizer folder both pass, while a plain file named tokenizer is reported as missing.
TEST_F(SherpaBackendTest, MissingEntriesAreListedInOrder) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* missing;
  };
  const Case cases[] = {
      {"encoder and an empty tokenizer folder",
       [](const fs::path& d) {
         fs::create_directories(d / "tokenizer");
         std::ofstream(d / "encoder.onnx") << "x";
       },
       "conv_frontend.onnx, decoder.onnx"},
      {"tokenizer is a file",
       [](const fs::path& d) {
         fs::create_directories(d);
         for (const char* f : {"conv_frontend.onnx", "encoder.onnx", "decoder.onnx", "tokenizer"}) std::ofstream(d / f) << "x";
       },
       "tokenizer/"},
      {"nothing there", [](const fs::path& d) { fs::create_directories(d); },
       "conv_frontend.onnx, encoder.onnx, decoder.onnx, tokenizer/"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a folder of its own, so entries written for one cannot fill a gap in the
    // next.
    const fs::path model = dir_->path() / ("case" + std::to_string(n++));
    c.make(model);
    const SherpaBackendConfig config = config_for(model);
    EXPECT_FALSE(SherpaBackend::model_dir_complete(config));
    auto built = SherpaBackend::build(config);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind(), QwenError::Kind::NotReady);
    EXPECT_EQ(built.error().message(), "model directory " + model.string() + " is missing: " + c.missing);
    EXPECT_FALSE(fs::exists(model / "ort.config")) << "nothing is written for an incomplete directory";
  }
}

// Graphs sherpa-onnx would end the process on are refused with an error. The build runs in a
// child: without the check the child dies (at the build or at the first decode).
TEST_F(SherpaBackendTest, GraphsSherpaWouldDieOnAreRefusedBeforeItSeesThem) {
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    // A part of the message that is particular to the case. For the decoder that is no graph only
    // the file name is expected, not the wording of the parse error.
    const char* names;  // the refusal names this
  };
  const std::vector<float> samples(16000, 0.1F);
  const Case cases[] = {
      {"encoder with a third input", [&] { return copy_model(synthetic_model() / "encoder_three_inputs", "three"); },
       "encoder.onnx: must have exactly 2 inputs and 1 output, has 3 and 1"},
      {"front end taking 80 mel bins", [&] { return copy_model(synthetic_model() / "conv_80_features", "conv80"); },
       "conv_frontend.onnx: input input_features (float [?,?,80]) does not take 128 mel bins per frame"},
      {"vocabulary that is not JSON",
       [&] {
         const fs::path m = copy_model(synthetic_model(), "vocab");
         // Truncating replaces the contents in this case's copy only. The other cases start from
         // the untouched synthetic model.
         std::ofstream(m / "tokenizer" / "vocab.json", std::ios::trunc) << "{not json";
         return m;
       },
       "tokenizer: tokenizer/vocab.json is not a JSON object"},
      {"decoder that is not a graph",
       [&] {
         const fs::path m = copy_model(synthetic_model(), "garbage");
         std::ofstream(m / "decoder.onnx", std::ios::trunc) << "not a model";
         return m;
       },
       "decoder.onnx: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path model = c.make();
    const SherpaBackendConfig config = config_for(model);
    const ChildEnd end = in_child([&]() -> std::string {
      auto backend = SherpaBackend::build(config);
      if (!backend) return backend.error().fmt();
      auto out = (*backend)->decode(samples, 16000, std::nullopt);
      return out ? "decoded: " + out->text : out.error().fmt();
    });
    // A child that died left no useful report, so the text checks are skipped for this case and
    // the loop moves on to the next.
    if (!end.exited || end.code != 0) {
      ADD_FAILURE() << "sherpa-onnx ended the process (" << describe(end) << ")";
      continue;
    }
    EXPECT_NE(end.report.find("model directory " + model.string() + " holds a model sherpa-onnx cannot run: "),
              std::string::npos)
        << end.report;
    EXPECT_NE(end.report.find(c.names), std::string::npos) << end.report;
  }
}

TEST_F(SherpaBackendTest, BiasingListIsFittedToTheDecoderBudget) {
  const fs::path model = probed_model(std::vector<float>(16000, 0.1F));
  if (HasFailure()) return;
  std::string terms;
  for (int i = 0; i < 100; ++i) {
    std::string term(8, 'a');
    // Writes the index in base 26 into the last three letters, so the 100 terms differ but are all
    // eight letters long. Index 27 gives "aaaaaabb": remainder 1 in the last place, then 1 in the
    // place before it.
    for (int k = 0, v = i; k < 3; ++k, v /= 26) term[7 - k] = static_cast<char>('a' + v % 26);
    if (!terms.empty()) terms += ",";
    terms += term;
  }
  struct Case {
    std::int32_t max_total_len;
    std::size_t kept;
  };
  // The room for terms shrinks with max_total_len: 512 leaves space for 20 of the 100 and 316 for
  // none. Even then the build succeeds and the warning is written.
  for (const Case c : {Case{512, 20}, Case{316, 0}}) {
    SCOPED_TRACE(c.max_total_len);
    SherpaBackendConfig config = config_for(model);
    config.biasing_terms = terms;
    config.max_total_len = c.max_total_len;
    testing::CapturedLog log(log::Level::warn);
    auto built = SherpaBackend::build(config);
    ASSERT_TRUE(built.has_value()) << built.error().fmt();
    const auto& kept = static_cast<const SherpaBackend&>(**built).config().biasing_terms;
    // There is one term more than there are commas, except in an empty list, which has to be
    // counted as zero.
    const std::size_t count = kept.empty() ? 0 : static_cast<std::size_t>(std::count(kept.begin(), kept.end(), ',')) + 1;
    EXPECT_EQ(count, c.kept) << kept;
    EXPECT_TRUE(log.contains("[ASR] Qwen3-ASR biasing list over budget; kept " + std::to_string(c.kept) + " of 100 terms."));
  }
}

TEST_F(SherpaBackendTest, PerUtteranceContextIsReportedOnceAndNeverUsed) {
  const std::vector<float> samples(16000, 0.1F);
  const fs::path model = probed_model(samples);
  if (HasFailure()) return;
  SherpaBackendConfig config = config_for(model);
  // Eight characters, the configured length that the warning quotes further down.
  config.biasing_terms = "Ashe,Zed";
  auto built = SherpaBackend::build(config);
  ASSERT_TRUE(built.has_value()) << built.error().fmt();
  QwenBackend& backend = **built;
  const std::string warning = "[ASR] Qwen3-ASR biasing is fixed at recognizer construction";
  testing::CapturedLog log(log::Level::warn);

  // The flag context_warned() is read through the concrete type, while the decodes go through the
  // base interface that callers use.
  const auto* sherpa = dynamic_cast<const SherpaBackend*>(&backend);
  ASSERT_NE(sherpa, nullptr);
  ASSERT_TRUE(backend.decode(samples, 16000, std::nullopt).has_value());
  ASSERT_TRUE(backend.decode(samples, 16000, std::string_view("Ashe,Zed")).has_value());
  const std::string other = "Lux";
  const std::vector<std::string> candidates{"en"};
  // decode_with() takes a context that differs from the configured one and still gives no warning,
  // so the later warning has to come from decode().
  ASSERT_TRUE(backend.decode_with(samples, 16000, other, candidates, 7).has_value());
  EXPECT_FALSE(log.contains(warning)) << "no context, the configured one, or the stream decode";
  EXPECT_FALSE(sherpa->context_warned());

  auto out = backend.decode(samples, 16000, other);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->text, "hello world");
  // A second context that differs again. The count below stays at 1 because the backend remembers
  // that it has warned.
  ASSERT_TRUE(backend.decode(samples, 16000, std::string_view("Jinx")).has_value());
  std::size_t warned = 0;
  for (const auto& line : log.snapshot()) warned += line.find(warning) != std::string::npos;
  EXPECT_EQ(warned, 1U);
  // The quoted lengths are those of "Lux" and "Ashe,Zed", so the one warning came from the first
  // differing context and not from "Jinx".
  EXPECT_TRUE(log.contains("(3 chars vs 8 configured)"));
  EXPECT_TRUE(sherpa->context_warned());
}

}  // namespace
}  // namespace kavrel::asr::qwen
