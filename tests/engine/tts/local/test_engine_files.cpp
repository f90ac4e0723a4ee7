// Whether a local synthesis engine can load: its files in their installed
// folders (role names, sizes, links), the runtime folder for synthesis, the
// status bits, the background fetch of missing files and its ten-minute gate.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "engine/asr/qwen/model_select.h"
#include "engine/asr/qwen/runtime_location.h"
#include "engine/inference/llama/mtmd_context.h"
#include "engine/models/roles.h"
#include "engine/resources/resource_manager.h"
#include "engine/tts/local/engine_files.h"
#include "engine/tts/piper/piper_voice.h"
#include "engine/tts/requests/engine_synth.h"
#include "tests/engine/tts/scripted_resource_manager.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::tts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Builds model and runtime folders out of tiny or sparse files in a temporary directory and checks
// what the engine code concludes from them. Storage and runtime overrides point the process at
// that directory, so file checks, resource ids and status bits all read the same made-up
// installation. Tests add or remove files between calls, which works because the state is read
// from disk each time. The later tests need no files: they drive the status bits and the
// RequeueGate with plain values, and the fetch through a scripted manager on an io_context they
// run themselves.
void write(const fs::path& path, std::uintmax_t bytes = 1) {
  // Callers name files in folders that may not exist yet, so the parents are made first.
  fs::create_directories(path.parent_path());
  // Opening truncates, so a size of zero empties a file that is already there. The stream is a
  // temporary that closes at the end of this statement, which puts its byte on disk before the
  // resize.
  std::ofstream(path, std::ios::binary) << std::string(bytes > 0 ? 1 : 0, 'x');
  if (bytes > 1) fs::resize_file(path, bytes);  // sparse: sizes over 1 MiB cost nothing
}

void lay_out_cosy(const fs::path& folder) {
  // One byte per file is enough, since the CosyVoice2 checks ask for presence and for not being
  // empty, with no larger minimum.
  for (const auto name : kCosyFiles) write(folder / name);
}

class EngineFilesTest : public ::testing::Test {
 protected:
  // With this set, resource_path resolves inside the temporary directory, so models installed on
  // the machine cannot affect a result.
  void SetUp() override { asr::qwen::model_select::set_storage_dirs(storage::storage_dirs(dir_.path())); }
  // Both settings belong to the process, not the fixture. The runtime folder is cleared even for
  // tests that never set it, so no later test is left with a path into a deleted directory.
  void TearDown() override {
    asr::qwen::model_select::set_storage_dirs(std::nullopt);
    asr::qwen::loader::set_llama_runtime_dir(std::nullopt);
  }
  fs::path folder(const char* name) const { return dir_.path() / name; }

  // Each test gets its own fixture object and so an empty directory of its own. Failing to create
  // it throws here, before SetUp runs.
  testing::TempDir dir_ = testing::TempDir::create("kavrel-engine-files-").value();
};

TEST_F(EngineFilesTest, RoleNamesStandInForFiveCosyFilesWhenTheyAreRegularFiles) {
  const fs::path cosy = folder("cosy");
  lay_out_cosy(cosy);
  fs::remove(cosy / "hift.onnx");
  write(cosy / "vocoder.onnx");
  // The table's own name hift.onnx is gone, but vocoder.onnx fills its place, so nothing is
  // reported under either name.
  EXPECT_TRUE(resources::missing_cosy_files(cosy).empty());
  EXPECT_TRUE(resources::cosy_files_complete(cosy));
  EXPECT_EQ(resources::resolve_cosy_file(cosy, "hift.onnx"), cosy / "vocoder.onnx");

  // Both there: the role name is the one used.
  write(cosy / "hift.onnx");
  EXPECT_EQ(resources::resolve_cosy_file(cosy, "hift.onnx"), cosy / "vocoder.onnx");
  // A link to a file counts as that file; a folder of the role name does not stand in.
  fs::create_symlink(cosy / "campplus.onnx", cosy / "voiceprint.onnx");
  EXPECT_EQ(resources::resolve_cosy_file(cosy, "campplus.onnx"), cosy / "voiceprint.onnx");
  fs::create_directories(cosy / "mel-80.f32.bin");
  // The folder is passed over and the lookup falls back to the table name, which is still a
  // regular file.
  EXPECT_EQ(resources::resolve_cosy_file(cosy, "mel_filters_matcha80.f32.bin"), cosy / "mel_filters_matcha80.f32.bin");
  // Names without a role name are joined as they are.
  write(cosy / "llm.gguf");
  // Here llm.gguf exists and is still ignored: only names with a role name have a second spelling.
  EXPECT_EQ(resources::resolve_cosy_file(cosy, "llm.q4_k_m.gguf"), cosy / "llm.q4_k_m.gguf");
}

TEST_F(EngineFilesTest, MissingCosyFilesAreListedInTableOrderAndAnEmptyFileOnlyFailsCompleteness) {
  const fs::path cosy = folder("cosy");
  // The two checks differ on purpose. An empty file is present, so it is not listed as missing,
  // yet the set is not complete. In the last row campplus.onnx is removed and an empty
  // voiceprint.onnx stands in for it, which gives an empty missing list and complete = false.
  const struct {
    const char* why;
    Strings removed;
    Strings emptied;
    Strings missing;
    bool complete;
  } cases[] = {
      {"all there", {}, {}, {}, true},
      {"two missing, named in table order", {"speech_tokenizer_v2.onnx", "embed_tokens.f16.bin"}, {},
       {"embed_tokens.f16.bin", "speech_tokenizer_v2.onnx"}, false},
      {"an empty vocoder", {}, {"hift.onnx"}, {}, false},
      {"an empty file under a role name", {"campplus.onnx"}, {"voiceprint.onnx"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each row starts from a full folder; otherwise files removed or emptied by the row before
    // would carry over.
    fs::remove_all(cosy);
    lay_out_cosy(cosy);
    for (const auto& name : c.removed) fs::remove(cosy / name);
    // This also creates the file if it is absent, which is how the role-name row gets its empty
    // voiceprint.onnx.
    for (const auto& name : c.emptied) write(cosy / name, 0);
    EXPECT_EQ(resources::missing_cosy_files(cosy), c.missing);
    EXPECT_EQ(resources::cosy_files_complete(cosy), c.complete);
  }
  // A folder that does not exist is an ordinary answer here, not an exception.
  fs::remove_all(cosy);
  EXPECT_EQ(resources::missing_cosy_files(cosy).size(), kCosyFiles.size()) << "no folder: every file is missing";
  EXPECT_FALSE(resources::cosy_files_complete(cosy));
}

TEST_F(EngineFilesTest, QwenFilesCountFromOneByteOverAMebibyte) {
  const fs::path qwen = folder("qwen");
  // The limit is strict: 1048576 bytes, exactly one mebibyte, is too small and 1048577 is enough.
  // Both files must pass, so each one is tried at the limit while the other is large enough.
  const struct {
    std::uintmax_t talker;
    std::uintmax_t projector;
    bool present;
  } cases[] = {
      {1'048'577, 1'048'577, true},
      {1'048'576, 1'048'577, false},
      {1'048'577, 1'048'576, false},
      {0, 1'048'577, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.talker << " / " << c.projector);
    fs::remove_all(qwen);
    // Zero stands for no file at all, so that row tests absence and not an empty file.
    if (c.talker > 0) write(qwen / "talker.gguf", c.talker);
    write(qwen / "mmproj.gguf", c.projector);
    EXPECT_EQ(resources::qwen_files_present(qwen), c.present);
  }
  fs::remove_all(qwen);
  fs::create_directories(qwen / "talker.gguf");
  write(qwen / "mmproj.gguf", 2'000'000);
  EXPECT_FALSE(resources::qwen_files_present(qwen)) << "a folder is no model file";
  // Even a minimum of zero bytes needs a file to exist.
  EXPECT_FALSE(resources::is_file_at_least(qwen / "nothing", 0));
}

TEST_F(EngineFilesTest, TheInstalledFoldersDecideWhatIsPresentAndTheStatusBits) {
  const fs::path cosy = resources::resource_path(kCosyResource);
  const fs::path qwen = resources::resource_path(kQwenTtsResource);
  EXPECT_TRUE(cosy.string().starts_with(dir_.path().string())) << cosy;
  EXPECT_NE(cosy, qwen);

  const fs::path recognition = folder("recognition");
  fs::create_directories(recognition);
  // The empty folder is set explicitly so that the runtime is known to lack the multimodal library
  // at this point.
  asr::qwen::loader::set_llama_runtime_dir(recognition);

  EXPECT_FALSE(resources::engine_files_present(true));
  EXPECT_FALSE(resources::engine_files_present(false));
  // Here tts_model_files gives the CosyVoice2 files still missing, so with nothing installed its
  // size is that of the whole table.
  EXPECT_EQ(service::tts_model_files().size(), kCosyFiles.size());
  EXPECT_EQ(service::engine_status_bits(), service::kStatusCosyFilesMissing | service::kStatusNoMtmdRuntime);
  // Without CosyVoice2, this computer's voice is the Piper voice: it is what is asked for, and
  // it needs no synthesis runtime.
  const PayloadCheck payloads = service::installed_payloads();
  EXPECT_EQ(service::engine_resource_ids(payloads), Strings{"tts/piper-en-us-ljspeech"});
  EXPECT_FALSE(resources::local_voice_ready(true));
  const fs::path piper_dir = resources::resource_path(piper::kPiperResource);
  // Two of the three Piper parts are not enough; the voice is still asked for until its data
  // folder exists too.
  write(piper_dir / "model.onnx", 10);
  write(piper_dir / "tokens.txt", 10);
  EXPECT_EQ(service::engine_resource_ids(payloads), Strings{"tts/piper-en-us-ljspeech"}) << "no espeak-ng data yet";
  fs::create_directories(piper_dir / "espeak-ng-data");
  EXPECT_TRUE(service::engine_resource_ids(payloads).empty());
  EXPECT_TRUE(resources::local_voice_ready(true));
  EXPECT_FALSE(resources::local_voice_ready(false)) << "the Piper voice stands in for CosyVoice2 only";
  // With no Piper check to call, the choice goes to CosyVoice2, and that brings in its synthesis
  // runtime as a second resource.
  PayloadCheck cosy_only = payloads;
  cosy_only.piper_missing = nullptr;
  EXPECT_EQ(service::engine_resource_ids(cosy_only), (Strings{"tts/cosyvoice2-0_5b", "runtime/llama-vulkan-tts"}));

  lay_out_cosy(cosy);
  // The Qwen files have to be larger than one mebibyte to count, unlike the one-byte CosyVoice2
  // files.
  write(qwen / "talker.gguf", 2'000'000);
  write(qwen / "mmproj.gguf", 2'000'000);
  EXPECT_TRUE(resources::engine_files_present(true));
  EXPECT_TRUE(resources::engine_files_present(false));
  EXPECT_EQ(service::engine_status_bits(), service::kStatusNoMtmdRuntime);
  // Once the CosyVoice2 files are there, Piper being ready no longer settles the matter: the
  // runtime is still missing and is the one thing asked for.
  EXPECT_EQ(service::engine_resource_ids(payloads), Strings{"runtime/llama-vulkan-tts"}) << "checked at each call";

  // The library in the recognition folder is enough, so nothing has to be fetched for a separate
  // voice runtime.
  write(recognition / std::string(inference::llama::kMtmdLibrary));
  EXPECT_EQ(service::tts_runtime_dir(), recognition);
  EXPECT_TRUE(service::mtmd_runtime_present());
  EXPECT_EQ(service::engine_status_bits(), 0);
  EXPECT_TRUE(service::engine_resource_ids(payloads).empty());
}

TEST_F(EngineFilesTest, SynthesisUsesTheRecognitionRuntimeOnlyWhenItHoldsTheMultimodalLibrary) {
  const fs::path recognition = folder("recognition");
  const fs::path voice = folder("voice-runtime");
  fs::create_directories(recognition);
  const std::string library(inference::llama::kMtmdLibrary);

  // The voice folder has not even been created yet, so it is the plain fallback and a caller still
  // has to check that the library is in it.
  EXPECT_EQ(service::tts_runtime_dir(recognition, voice), voice) << "taken whether or not it holds the library";
  write(voice / library);
  EXPECT_EQ(service::tts_runtime_dir(recognition, voice), voice);
  fs::create_directories(recognition / library);
  EXPECT_EQ(service::tts_runtime_dir(recognition, voice), voice) << "a folder of that name is no library";
  // The folder has to go first, because a file cannot be opened for writing under the name of a
  // directory.
  fs::remove(recognition / library);
  write(recognition / library);
  // Both folders hold the library now, and the recognition runtime wins.
  EXPECT_EQ(service::tts_runtime_dir(recognition, voice), recognition);

  // The process's form: without the library in the recognition runtime, the installed voice runtime.
  fs::remove(recognition / library);
  asr::qwen::loader::set_llama_runtime_dir(recognition);
  EXPECT_EQ(service::tts_runtime_dir(), resources::resource_path(kVoiceRuntimeResource));
}

TEST(EngineStatusBits, OneBitPerMissingPart) {
  // The first argument lists missing files and the second says whether the multimodal runtime is
  // there. The two bits are independent, so both faults together give 1 + 2 = 3.
  EXPECT_EQ(service::engine_status_bits({}, true), 0);
  EXPECT_EQ(service::engine_status_bits({"hift.onnx"}, true), 1);
  EXPECT_EQ(service::engine_status_bits({}, false), 2);
  EXPECT_EQ(service::engine_status_bits({"hift.onnx"}, false), 3);
}

TEST(EngineFilesGate, AsksAgainOnlyAfterTenWholeMinutes) {
  resources::RequeueGate gate;
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_TRUE(gate.take(start)) << "the first request is due";
  EXPECT_FALSE(gate.take(start));
  // 599.999 s is cut to 599 whole seconds, which is below 600.
  EXPECT_FALSE(gate.take(start + 599s + 999ms)) << "whole seconds count";
  EXPECT_FALSE(gate.take(start - 1s)) << "a clock that runs back cannot tell";
  // The refused calls before this one did not move the mark; had they done so, 600 s after the
  // start would still be too early.
  EXPECT_TRUE(gate.take(start + 600s));
  // Only 300 s have passed since the request taken at 600 s. The call at 1200 s is exactly 600 s
  // after it and goes through.
  EXPECT_FALSE(gate.take(start + 900s)) << "the gate counts from the latest request";
  EXPECT_TRUE(gate.take(start + 1200s));
}

TEST(QueueEngineFiles, AsksTheManagerForTheChosenEngineAndLogsTheOutcome) {
  using ::kavrel::resources::AcquireError;
  using ::kavrel::resources::QueueOutcome;
  // The flag picks the engine, true for CosyVoice2 and false for Qwen. The logged word is not
  // always the enumerator's name: AlreadyInProgress is written as InProgress.
  const struct {
    bool cosy;
    std::expected<QueueOutcome, AcquireError> answer;
    const char* line;
  } cases[] = {
      {true, QueueOutcome::Queued, "[TTS] voice engine files tts/cosyvoice2-0_5b: Queued"},
      {false, QueueOutcome::AlreadyReady, "[TTS] voice engine files tts/qwen3-tts-0_6b: AlreadyReady"},
      {true, QueueOutcome::AlreadyInProgress, "[TTS] voice engine files tts/cosyvoice2-0_5b: InProgress"},
      {false, std::unexpected(AcquireError::manifest_not_available()),
       "[TTS] voice engine files tts/qwen3-tts-0_6b could not be queued: Manifest not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    kavrel::testing::CapturedLog log(log::Level::info);
    auto manager = std::make_shared<test::ScriptedManager>(c.answer);
    // A gate shared between the rows would drop every request after the first.
    resources::RequeueGate gate;
    // Nothing posted to this context can run before io.run(), which lets the test see that the
    // call itself has not asked the manager.
    boost::asio::io_context io;
    resources::queue_engine_files(c.cosy, manager, io.get_executor(), gate);
    EXPECT_TRUE(manager->asked.empty()) << "the request runs as a task, never on the caller";
    io.run();  // until the task has ended
    EXPECT_EQ(manager->asked, Strings{std::string(c.cosy ? kCosyResource : kQwenTtsResource)});
    EXPECT_TRUE(log.contains(c.line));
  }
}

// An engine the catalogue does not offer is no failure: a note says so once, however often its
// files are asked for, and no warning is written.
TEST(QueueEngineFiles, AnEngineTheCatalogueDoesNotOfferIsNotedOnceNotWarnedAbout) {
  using ::kavrel::resources::AcquireError;
  // Two captures at different levels tell an information line from a warning, since the same text
  // at warning level would reach the second one.
  kavrel::testing::CapturedLog notes(log::Level::info);
  kavrel::testing::CapturedLog warnings(log::Level::warn);
  auto manager = std::make_shared<test::ScriptedManager>(
      std::unexpected(AcquireError::not_in_manifest(std::string(kQwenTtsResource))));
  for (int request = 0; request < 3; ++request) {
    resources::RequeueGate gate;  // a fresh gate: every request is due
    boost::asio::io_context io;
    resources::queue_engine_files(false, manager, io.get_executor(), gate);
    io.run();
  }
  // The manager is still asked each time; it is only the note that is held back. As every pass has
  // a new gate, the gate cannot be what limits it.
  ASSERT_EQ(manager->asked.size(), 3U);
  const auto lines = notes.snapshot();
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) {
              return l.find("[TTS] voice engine files tts/qwen3-tts-0_6b are not in the catalogue; not fetched") !=
                     std::string::npos;
            }),
            1)
      << ::testing::PrintToString(lines);
  // Only the common start of the lines is searched for, so a warning about these files in other
  // words would be caught too.
  EXPECT_FALSE(warnings.contains("[TTS] voice engine files"));
}

TEST(QueueEngineFiles, NoManagerAsksNothingAndASecondCallWithinTenMinutesIsDropped) {
  resources::RequeueGate gate;
  boost::asio::io_context io;
  // A missing manager has to be noticed before the gate is taken, or the next call would be
  // refused for ten minutes although nothing was requested.
  resources::queue_engine_files(true, nullptr, io.get_executor(), gate);
  auto manager = std::make_shared<test::ScriptedManager>(::kavrel::resources::QueueOutcome::Queued);
  resources::queue_engine_files(true, manager, io.get_executor(), gate);
  // This asks for the other engine and is dropped all the same, because the gate keeps one time
  // for both.
  resources::queue_engine_files(false, manager, io.get_executor(), gate);
  io.run();
  EXPECT_EQ(manager->asked, Strings{std::string(kCosyResource)}) << "without a manager the gate stays open";
}

}  // namespace
}  // namespace kavrel::tts
