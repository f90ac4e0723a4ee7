// The runtime state around a real backend: the sherpa-onnx Qwen3-ASR backend
// on the synthetic model is warmed up, published, kept alive and decodes an
// espeak-ng utterance through a stream pin. sherpa-onnx ends the process on a
// model it cannot use, so the whole run happens in a forked child that reports
// what it saw.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/asr/qwen/sherpa_backend.h"
#include "engine/asr/qwen/warmup.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/models/test_models.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::asr::qwen {
namespace {

namespace fs = std::filesystem;

// The child's report, one line per step.
std::string run_in_state(const SherpaBackendConfig& config, const std::vector<float>& speech) {
  // Apart from a failed build, a failing step adds its error text and the run goes on, so the
  // parent can print how far things got.
  std::string report;
  auto built = SherpaBackend::build(config);
  if (!built) return "build: " + built.error().fmt();
  std::shared_ptr<QwenBackend> backend = *built;
  QwenRuntimeState state;
  // Clearing the statistics first makes the later "n=1" stand for the one decode below.
  state.reset_stats();
  // The generation is read before the warm-up and handed to both the warm-up and the publish step,
  // tying them to the same load.
  const auto generation = state.generation();
  auto warm = loader::warm_up_and_check(state, generation, *backend, false, false, nullptr);
  report += warm ? "warm ok\n" : "warm: " + warm.error().fmt() + "\n";
  state.cpu_decoder = true;
  report += state.publish_loaded(generation, backend) ? "published\n" : "not published\n";
  report += "kind " + state.backend_model_id().value_or("none") + "\n";

  auto pinned = state.pin_backend(0, true);
  const DecodeStart start = state.begin_decode();
  auto result = pinned->decode(speech, 16000, std::nullopt);
  std::optional<DecodeTimings> timings;
  if (result) timings = DecodeTimings{result->total_ms, result->stages};
  // At 16000 samples per second, 16 samples last one millisecond, so 32000 samples are passed as
  // 2000. A failed decode is recorded too, with empty timings.
  state.record_decode(start, timings, true, speech.size() / 16);
  report += result ? "text " + result->text + "\n" : "decode: " + result.error().fmt() + "\n";
  // A zero duration lets the tick run straight after the decode, with no idle wait in the test.
  report += state.keepalive_tick(std::chrono::seconds(0)) ? "keep-alive ran\n" : "no keep-alive\n";
  report += "stats " + state.stats_line().value_or("none") + "\n";
  return report;
}

TEST(RuntimeStateRealBackend, SherpaBackendWarmsPublishesDecodesAndStaysWarm) {
  test::use_bundled_onnxruntime();
  const auto& loaded = test::bundled_sherpa();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  auto dir = kavrel::testing::TempDir::create("kavrel-qwen-state-");
  ASSERT_TRUE(dir.has_value()) << dir.error();
  // The model is copied because the next step deletes folders from it, which must not touch the
  // shared test model.
  const fs::path model = dir->path() / "model";
  fs::copy(test::test_model_dir("qwen3_asr_sherpa"), model, fs::copy_options::recursive);
  for (const char* nested : {"encoder_three_inputs", "conv_80_features"}) fs::remove_all(model / nested);
  // The transcript is compared byte for byte, so a trailing newline in the file would become part
  // of the expected text.
  std::ifstream transcript_file(model / "transcript.txt", std::ios::binary);
  const std::string transcript{std::istreambuf_iterator<char>(transcript_file), std::istreambuf_iterator<char>()};
  // Speech is made before the fork, so a failure is reported by an ordinary assertion in the
  // parent.
  auto speech = test::synthesize_speech("hello world", dir->path());
  ASSERT_TRUE(speech.has_value()) << speech.error();

  SherpaBackendConfig config;
  config.model_dir = model;
  config.provider = "cpu";
  config.num_threads = 1;
  config.library = std::make_shared<inference::SherpaRuntime>(*loaded);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string report = run_in_state(config, *speech);
    // A write may take only part of the data, so the loop continues from the bytes already sent.
    for (std::size_t done = 0; done < report.size();) {
      const ssize_t n = write(fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // Leaving with _exit skips destructors and the test framework's own shutdown, which belong to
    // the parent; the child's copy of dir must not clean up the shared folder.
    _exit(0);
  }
  // While the parent holds its own write end open, read would never report the end of the data.
  close(fds[1]);
  std::string report;
  char buffer[512];
  // The pipe is drained before waitpid, since a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // If the library ends the process, the exit check fails here and prints whatever part of the
  // report arrived.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;

  // Searching for the three lines as one string also checks their order and that nothing came
  // between them.
  EXPECT_NE(report.find("warm ok\npublished\nkind sherpa-qwen3-asr\n"), std::string::npos) << report;
  EXPECT_NE(report.find("text " + transcript + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("keep-alive ran\n"), std::string::npos) << report;
  EXPECT_NE(report.find("stats n=1 p50="), std::string::npos) << report;
  EXPECT_NE(report.find(" warm="), std::string::npos) << report;
  EXPECT_NE(report.find(" ka=1/"), std::string::npos) << report;
  EXPECT_NE(report.find(",first,fin"), std::string::npos) << report;
}

}  // namespace
}  // namespace kavrel::asr::qwen
