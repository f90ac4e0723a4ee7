// The Qwen3-TTS talker against stand-in llama and mtmd libraries built here
// with the bundled build's signatures (qwen_talker_stub.c): what each call is
// given, what the talker does with every answer, and that every handle it
// made is released.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/cores.h"
#include "engine/tts/qwen/qwen_talker.h"
#include "engine/tts/synthesis/synthesis_cancel.h"
#include "talker_stub_fixture.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/models/qwen3_decoder.h"

namespace kavrel::tts::cosy {
namespace {

// Takes the talker from loading to a finished clip against stub libraries, then checks language
// and thread helpers, and ends with one load on the real libraries. Tests set the stubs' answers
// through llama_ and mtmd_ and read the calls they received from the same records, while releases
// are appended to g_events. Most scripts are applied after loading, so they affect generation
// only; load failures need theirs set before. Cancellation travels through a scope token that a
// stub hook raises in the middle of a clip.
TEST_F(QwenTalkerTest, LoadsWithTheSettingsOfTheTalkerAndReleasesInOrder) {
  {
    QwenTalker& talker = loaded();
    EXPECT_EQ(talker.sample_rate(), 24000U);
    EXPECT_EQ(talker.last_paced_ms(), 0U);
    EXPECT_EQ(llama_->model_gpu_layers, 12);
    EXPECT_EQ(llama_->n_ctx, 4096U);
    EXPECT_EQ(llama_->n_batch, 4096U);
    EXPECT_EQ(llama_->n_ubatch, 256U);
    // No GPU device in this runtime: the talker decodes with the CPU thread count, not the library's four.
    EXPECT_EQ(llama_->n_threads, static_cast<std::int32_t>(inference::llama::llama_ffi::default_threads()));
    // The batch thread count must follow the single-token one; setting only one would leave the
    // other at the library's default.
    EXPECT_EQ(llama_->n_threads_batch, llama_->n_threads);
    EXPECT_TRUE(llama_->embeddings_on);
    EXPECT_FALSE(mtmd_->mtmd_use_gpu);
    EXPECT_FALSE(mtmd_->mtmd_print_timings);
    EXPECT_EQ(mtmd_->mtmd_threads, static_cast<std::int32_t>(talker::codec_threads(kavrel::runtime::available_cores())));
    // Performance counters off (no "perf;"), then the four stages in order.
    EXPECT_STREQ(llama_->chain, "top_k(7);top_p(0.80,1);temp(0.70);dist(42);");
    // Cleared so that the string holds nothing but the releases made by the reset.
    g_events.clear();
    talker_.reset();
  }
  // Dependants go first: the context is freed before the model it was made from, and the generator
  // before the multimodal handle.
  EXPECT_EQ(g_events, "~sampler;~gen;~mtmd;~context;~model;");
}

TEST_F(QwenTalkerTest, CodecOnTheGpuKeepsTheLibraryThreadCount) {
  auto talker = load("talker.gguf", "codec.mmproj", true);
  ASSERT_TRUE(talker.has_value()) << talker.error().text();
  EXPECT_TRUE(mtmd_->mtmd_use_gpu);
  // This is the library's own default, left alone; codec_threads applies only when the codec runs
  // on the CPU.
  EXPECT_EQ(mtmd_->mtmd_threads, 4);
}

TEST_F(QwenTalkerTest, EveryLoadFailureNamesItsCauseAndReleasesWhatWasMade) {
  // A null script means the file name alone causes the failure, either because the file is missing
  // or because the stub refuses that name.
  struct Case {
    const char* name;
    std::string model, mmproj;
    void (*script)(Script& llama, Script& mtmd);
    Kind kind;
    std::string message;
  };
  // The messages carry the full path, so the cases need the temporary folder as a prefix.
  const std::string d = dir_.path().string() + "/";
  // The cases follow the order of loading, so each later one fails with more handles already made
  // and more to release.
  const std::vector<Case> cases = {
      {"talker file missing", "gone.gguf", "codec.mmproj", nullptr, Kind::RuntimeNotFound, d + "gone.gguf"},
      {"mmproj file missing", "talker.gguf", "gone.mmproj", nullptr, Kind::RuntimeNotFound, d + "gone.mmproj"},
      {"model refused", "null.gguf", "codec.mmproj", nullptr, Kind::CallFailed,
       "llama_model_load_from_file returned null for " + d + "null.gguf"},
      {"context refused", "talker.gguf", "codec.mmproj", [](Script& l, Script&) { l.context_null = true; },
       Kind::CallFailed, "llama_init_from_model returned null"},
      {"projector refused", "talker.gguf", "null.mmproj", nullptr, Kind::CallFailed,
       "mtmd_init_from_file returned null for " + d + "null.mmproj"},
      {"projector cannot generate audio", "talker.gguf", "codec.mmproj",
       [](Script&, Script& m) { m.info_type = 0; }, Kind::CallFailed,
       "mmproj does not support audio generation (wrong mmproj file?)"},
      {"projector reports no sample rate", "talker.gguf", "codec.mmproj",
       [](Script&, Script& m) { m.info_rate = 0; }, Kind::CallFailed,
       "mmproj reports an invalid audio sample rate 0"},
      {"gen-audio refused", "talker.gguf", "codec.mmproj", [](Script&, Script& m) { m.gen_init_null = true; },
       Kind::CallFailed, "mtmd_helper_gen_audio_init returned null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one pair of stubs. Without restoring these four answers, the refused context
    // would also stop every case after it.
    llama_->context_null = false;
    mtmd_->info_type = 1;
    mtmd_->info_rate = 24000;
    mtmd_->gen_init_null = false;
    if (c.script != nullptr) c.script(*llama_, *mtmd_);
    g_events.clear();
    auto talker = load(c.model, c.mmproj);
    ASSERT_FALSE(talker.has_value());
    EXPECT_EQ(talker.error().kind(), c.kind);
    EXPECT_EQ(talker.error().message(), c.message);
    // A failed load returns no talker to clean up later, so the handles made before the failure
    // must be gone by now.
    expect_all_released(g_events);
  }
}

TEST_F(QwenTalkerTest, AMissingSamplerStageIsAMissingSymbol) {
  // This folder's library lacks one sampler function, so the load must fail at symbol lookup and
  // not at the first text.
  open_folder(KAVREL_TALKER_STUB_NO_TOP_P);
  auto talker = load();
  ASSERT_FALSE(talker.has_value());
  EXPECT_EQ(talker.error().kind(), Kind::SymbolMissing);
  // Only the start of the message is compared: the symbol's name has to lead, whatever follows it.
  EXPECT_TRUE(talker.error().message().starts_with("llama_sampler_init_top_p")) << talker.error().message();
  expect_all_released(g_events);
}

TEST_F(QwenTalkerTest, GeneratesFromTheInputRecordTheLibraryExpects) {
  QwenTalker& talker = loaded();
  // Changed after loading, so the value seen below belongs to this text and not to the sampler
  // chain made at load time.
  sampling_.seed = -1;
  std::vector<float> delivered;
  auto out = talker.generate(text(), [&](std::span<const float> pcm) { delivered.assign(pcm.begin(), pcm.end()); });
  ASSERT_TRUE(out.has_value()) << out.error().text();

  EXPECT_FALSE(mtmd_->input.stream);
  EXPECT_EQ(mtmd_->input.seq_id, 0);
  EXPECT_STREQ(mtmd_->input.prompt, "good game");
  EXPECT_EQ(mtmd_->input.prompt_len, 9U);
  EXPECT_EQ(mtmd_->input.n_past, 0);
  EXPECT_FALSE(mtmd_->input.has_speaker);
  EXPECT_STREQ(mtmd_->input.lang, "en");
  EXPECT_EQ(mtmd_->input.top_k, 7);
  EXPECT_FLOAT_EQ(mtmd_->input.top_p, 0.8F);
  // Converting -1 to 32 unsigned bits gives 4294967295, which is UINT32_MAX.
  EXPECT_EQ(mtmd_->input.seed, UINT32_MAX);  // -1: the library draws a seed
  EXPECT_EQ(mtmd_->input.out_type, 0);       // f32 PCM, not the library's default WAV

  // Reset before the text: codec state, sampler and KV memory.
  EXPECT_EQ(mtmd_->gen_resets, 1);
  EXPECT_EQ(llama_->sampler_resets, 1);
  // The position restarts at zero for each text, so rows left in the KV memory from an earlier
  // clip would clash with it.
  EXPECT_EQ(llama_->memory_clears, 1);
  EXPECT_EQ(mtmd_->prompt_steps, 3);  // two batches left, two, one, then done
  EXPECT_EQ(out->frames, 3U);         // the codec's end of speech at the third frame
  EXPECT_FALSE(out->cancelled);
  EXPECT_EQ(mtmd_->output_calls, 2);

  ASSERT_EQ(out->samples.size(), 480U);
  // The stub's samples rise by one from 0.5, so checking both ends of the 480 shows that none were
  // dropped or shifted.
  EXPECT_FLOAT_EQ(out->samples.front(), 0.5F);
  EXPECT_FLOAT_EQ(out->samples.back(), 479.5F);
  EXPECT_EQ(delivered, out->samples);
  EXPECT_EQ(out->sample_rate, 24000U);
  // 480 samples at 24000 per second last 0.02 s, which is 20 ms.
  EXPECT_EQ(out->stats.audio_ms, 20U);
  EXPECT_EQ(out->stats.lm_ms + out->stats.flow_ms + out->stats.vocoder_ms, 0u) << "the talker has no stage times";
}

TEST_F(QwenTalkerTest, StopsAtMaxFramesWhenTheCodecNeverEnds) {
  QwenTalker& talker = loaded();
  // With no end of speech from the codec, max_frames is the only thing that stops the loop.
  mtmd_->done_at = 0;
  auto out = talker.generate(text("gg", 5));
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->frames, 5U);
  EXPECT_EQ(mtmd_->gen_steps, 5);
}

TEST_F(QwenTalkerTest, NoNextRowEndsTheFramesWithoutError) {
  QwenTalker& talker = loaded();
  mtmd_->done_at = 0;
  // The second step succeeds but hands back no row to continue from.
  mtmd_->null_next_at = 2;
  auto out = talker.generate(text());
  ASSERT_TRUE(out.has_value()) << out.error().text();
  // The step without a next row is not counted, unlike a step that reports the end of speech.
  EXPECT_EQ(out->frames, 1U);
}

TEST_F(QwenTalkerTest, MalformedOutputsAreRefusedAndNeverDelivered) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool null_pointer;
    std::int32_t rc;
    std::string error;  // empty: success
    std::size_t samples;
  };
  // A sample is four bytes: 4 gives one sample and 6 would cut the second in half. Zero bytes is a
  // valid empty clip with or without a buffer, but a length above zero needs one.
  const std::vector<Case> cases = {
      {"nothing generated", 0, false, 0, "", 0},
      {"nothing generated, no buffer", 0, true, 0, "", 0},
      {"a partial sample", 6, false, 0, "gen_audio_get_output produced no PCM (len=6)", 0},
      {"a length without a buffer", 8, true, 0, "gen_audio_get_output produced no PCM (len=8)", 0},
      {"the call failed", 16, false, 3, "gen_audio_get_output rc=3", 0},
      {"one sample", 4, false, 0, "", 1},
  };
  // One talker serves every case, so the last one also shows that it still works after several
  // refused clips.
  QwenTalker& talker = loaded();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mtmd_->output_bytes = c.bytes;
    mtmd_->output_null = c.null_pointer;
    mtmd_->output_rc = c.rc;
    std::size_t delivered = 0;
    auto out = talker.generate(text(), [&](std::span<const float> pcm) { delivered += pcm.size(); });
    if (c.error.empty()) {
      ASSERT_TRUE(out.has_value()) << out.error().text();
      EXPECT_EQ(out->samples.size(), c.samples);
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind(), Kind::CallFailed);
      EXPECT_EQ(out.error().message(), c.error);
    }
    // For a refused output the expected count is 0, so the callback must not have seen any part of
    // it.
    EXPECT_EQ(delivered, c.samples);
  }
  Pacer pacer = Pacer::begin();
  mtmd_->output_bytes = 6;
  mtmd_->output_rc = 0;
  mtmd_->output_null = false;
  // Asked directly, the length helper answers 0 for a partial sample; it is generate that turns
  // the same output into an error.
  EXPECT_EQ(talker::output_len(talker, pacer), 0U);
}

TEST_F(QwenTalkerTest, EveryFailingStepNamesItself) {
  struct Case {
    const char* name;
    void (*script)(Script& llama, Script& mtmd);
    std::string message;
  };
  // The frame number in the message counts from zero while the stub counts steps from one, so a
  // failure at step 2 reads "at frame 1". The two missing rows differ in time: one is wanted
  // before any frame, the other later.
  const std::vector<Case> cases = {
      {"input refused", [](Script&, Script& m) { m.set_input_rc = 2; }, "gen_audio_set_input rc=2"},
      {"prompt failed", [](Script&, Script& m) { m.prompt_rc = -4; }, "gen_audio_step_prompt rc=-4"},
      {"frame failed",
       [](Script&, Script& m) {
         m.gen_rc_at = 2;
         m.gen_rc = 5;
       },
       "gen_audio_step_gen rc=5 at frame 1"},
      {"no first row", [](Script& l, Script&) { l.null_row_at = 1; },
       "llama_get_embeddings_ith returned null (embeddings not enabled?)"},
      {"no row after a frame", [](Script& l, Script&) { l.null_row_at = 3; },
       "llama_get_embeddings_ith returned null (embeddings not enabled?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is reopened for each case instead of resetting fields by hand. A leftover
    // set_input_rc of 2 would stop all later cases at their input.
    open_folder(KAVREL_TALKER_STUB);
    QwenTalker& talker = loaded();
    // The script runs after loading, so these failures belong to generation.
    c.script(*llama_, *mtmd_);
    auto out = talker.generate(text());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), Kind::CallFailed);
    EXPECT_EQ(out.error().message(), c.message);
  }
}

TEST_F(QwenTalkerTest, TheSpeakerRecordingIsPassedAndReleased) {
  QwenTalker& talker = loaded();
  TalkerText with_speaker = text();
  with_speaker.speaker = dir_.path() / "speaker.wav";
  auto out = talker.generate(with_speaker);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_TRUE(mtmd_->input.has_speaker);
  EXPECT_EQ(std::string{mtmd_->speaker_path}, (dir_.path() / "speaker.wav").string());
  // The talker lives on, so the bitmap has to be released with the clip it conditioned.
  EXPECT_EQ(mtmd_->bitmaps_alive, 0);

  // A missing file is reported by path alone and with its own kind, apart from a file the library
  // cannot read.
  with_speaker.speaker = dir_.path() / "gone.wav";
  auto gone = talker.generate(with_speaker);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), Kind::RuntimeNotFound);
  EXPECT_EQ(gone.error().message(), (dir_.path() / "gone.wav").string());

  // Now the file exists but the library returns no bitmap for it, which gives a different message
  // naming the speaker reference.
  mtmd_->bitmap_null = true;
  with_speaker.speaker = dir_.path() / "speaker.wav";
  auto refused = talker.generate(with_speaker);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "could not load speaker reference " + (dir_.path() / "speaker.wav").string());
}

TEST_F(QwenTalkerTest, TextWithAnInnerNulIsRefused) {
  QwenTalker& talker = loaded();
  using namespace std::string_view_literals;
  // The sv literal carries all three characters; as a C string the text would be a valid "g".
  auto out = talker.generate(text("g\0g"sv));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "prompt: nul byte found in provided data at position: 1");
  // The prompt is good here, so the error has to come from the language, and its prefix tells the
  // two fields apart.
  TalkerText bad_language = text();
  bad_language.language = "e\0n"sv;
  auto lang = talker.generate(bad_language);
  ASSERT_FALSE(lang.has_value());
  EXPECT_EQ(lang.error().message(), "lang: nul byte found in provided data at position: 1");
}

// The hook is a plain function pointer, so the flag and the step to raise it at are passed through
// these globals.
std::atomic<bool>* g_cancel_flag = nullptr;
int g_cancel_at = 0;
// With no flag set the hook does nothing, so it may stay installed in the stub after a test has
// finished.
void cancel_at_step(int step) {
  if (step == g_cancel_at && g_cancel_flag != nullptr) g_cancel_flag->store(true);
}

TEST_F(QwenTalkerTest, CancellationStopsWithinOneFrame) {
  QwenTalker& talker = loaded();
  // Nothing but the cancellation can end this clip before its 100 frames.
  mtmd_->done_at = 0;
  auto token = std::make_shared<std::atomic<bool>>(false);
  cancel::enter_scope(token);
  g_cancel_flag = token.get();
  g_cancel_at = 2;
  mtmd_->on_step = &cancel_at_step;
  auto out = talker.generate(text("gg", 100));
  // A cancelled clip is a result with a mark on it, not an error, so the caller can keep what was
  // made.
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_TRUE(out->cancelled);
  EXPECT_EQ(out->frames, 2U);  // the frame under way completes, no further one starts
  EXPECT_EQ(mtmd_->gen_steps, 2);

  // Cancelled before the text: no prompt batch, no frame.
  mtmd_->gen_steps = 0;
  // Both counters restart while the flag stays raised from the first clip, so the next call finds
  // itself cancelled on entry.
  mtmd_->prompt_steps = 0;
  auto early = talker.generate(text("gg", 100));
  ASSERT_TRUE(early.has_value()) << early.error().text();
  EXPECT_TRUE(early->cancelled);
  EXPECT_EQ(mtmd_->prompt_steps, 0);
  EXPECT_EQ(mtmd_->gen_steps, 0);
  // Leaves the scope so that the raised flag does not cancel clips in later tests.
  cancel::enter_scope(nullptr);
  g_cancel_flag = nullptr;
}

TEST_F(QwenTalkerTest, TheSpokenTextNeverReachesTheLog) {
  // Capture starts before the load and at the lowest level, so both the load and the clip are
  // covered in full detail.
  testing::CapturedLog log{log::Level::trace};
  QwenTalker& talker = loaded();
  auto out = talker.generate(text("secret words of the player"));
  ASSERT_TRUE(out.has_value()) << out.error().text();
  // This shows that the capture works; with an empty log the check below would pass without
  // proving anything.
  EXPECT_TRUE(log.contains("[TTS] loading talker="));
  EXPECT_FALSE(log.contains("secret words"));
}

TEST(QwenTalkerLanguages, PresetNamesAndBaseLanguages) {
  struct Case {
    const char* tag;
    const char* base;
    bool speaks;
  };
  // The base is what stands before the first hyphen or underscore: "en-US-x" gives "en", "ko_"
  // gives "ko" and "-en" gives nothing. Case matters, so "EN" is refused, and a three-letter "fra"
  // is not shortened to a known language.
  const Case cases[] = {
      {"en", "en", true},       {"zh-Hans", "zh", true}, {"pt_BR", "pt", true}, {"ja-JP", "ja", true},
      {"EN", "EN", false},      {"fra", "fra", false},   {"nl", "nl", false},   {"", "", false},
      {"-en", "", false},       {"ko_", "ko", true},     {"en-US-x", "en", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(synth::base_language(c.tag), c.base);
    EXPECT_EQ(synth::is_valid_preset_name(c.tag), c.speaks);
  }
}

TEST(QwenTalkerLanguages, CodecThreadsAndShapeErrors) {
  // The five values fit half the cores, rounded down and kept between 1 and 4: 3 cores give 1, 6
  // give 3, and 64 stop at 4.
  EXPECT_EQ(talker::codec_threads(0), 1U);
  EXPECT_EQ(talker::codec_threads(1), 1U);
  EXPECT_EQ(talker::codec_threads(3), 1U);
  EXPECT_EQ(talker::codec_threads(6), 3U);
  EXPECT_EQ(talker::codec_threads(64), 4U);
  const VoiceprintError error = voiceprint::from_shape_error("IncompatibleShape", "incompatible shapes");
  EXPECT_EQ(error.kind(), VoiceprintError::Kind::Message);
  // The text is the error's kind after a fixed prefix, then a colon and the message.
  EXPECT_EQ(error.text(), "ShapeError/IncompatibleShape: incompatible shapes");
}

}  // namespace
}  // namespace kavrel::tts::cosy

namespace kavrel::tts::cosy {
namespace {

// The bundled llama.cpp and the multimodal library built from its source, in
// one runtime folder (links to the files of both). The synthetic decoder's
// projector encodes audio but cannot generate it: the talker reads that from
// the library's own answer and refuses it, releasing what it made.
TEST(QwenTalkerBundled, RefusesAProjectorThatCannotGenerateAudio) {
  auto dir = testing::TempDir::create("kavrel-talker-bundled-");
  ASSERT_TRUE(dir.has_value()) << dir.error();
  const fs::path llama_dir = test::llama_runtime_dir();
  const fs::path mtmd_dir{KAVREL_MTMD_DIR};
  for (const auto& entry : fs::directory_iterator(llama_dir)) {
    // Only names ending in exactly ".so" are linked; for a versioned name the extension is the
    // number at its end.
    if (entry.path().extension() == ".so") fs::create_symlink(entry.path(), dir->path() / entry.path().filename());
  }
  // create_symlink throws if the name is taken, so the llama folder must not hold a libmtmd.so of
  // its own.
  fs::create_symlink(mtmd_dir / "libmtmd.so", dir->path() / "libmtmd.so");
  // Both source folders are listed because the entries in the temporary folder are links that lead
  // back to them.
  auto runtime = TalkerRuntime::open(dir->path(), RuntimeTrust{{llama_dir, mtmd_dir}, {}});
  ASSERT_TRUE(runtime.has_value()) << runtime.error().text();

  const auto& decoder = test::qwen3_decoder();
  auto talker = QwenTalker::load(*runtime, decoder.gguf, decoder.mmproj, 512, 0, false, VoiceSampling{});
  ASSERT_FALSE(talker.has_value());
  EXPECT_EQ(talker.error().kind(), Kind::CallFailed);
  // The message equals the one in the stub case with info_type 0, so the stub's answer and the
  // real library's lead to the same refusal.
  EXPECT_EQ(talker.error().message(), "mmproj does not support audio generation (wrong mmproj file?)");
}

}  // namespace
}  // namespace kavrel::tts::cosy
