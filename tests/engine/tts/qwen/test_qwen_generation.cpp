// A clip of voice out spoken by the Qwen3-TTS talker in the worker's engine
// slot, against the talker's stand-in libraries: which recording conditions
// the talker, what the slot remembers, the frame budget, the delivery of the
// whole clip and the failures that stop a clip before the talker speaks.

#include "engine/tts/qwen/qwen_generation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/tts/synthesis/synthesis_cancel.h"
#include "engine/tts/output/voice_out_audio.h"
#include "engine/tts/service/tts_shared_state.h"
#include "platform/audio/fake_host.h"
#include "talker_stub_fixture.h"

namespace kavrel::tts::cosy {
namespace {

// Speaks clips through generate_qwen with a stub-backed talker held in slot_, then compares the
// clip, the slot and the stub's records. A test scripts the stub through mtmd_, calls generate()
// with fixed sampling values, and reads back what the talker was given. The slot is reused between
// calls within a test, so its last speaker and last statistics can be checked after each clip. The
// base fixture has to be set up before the talker is loaded, and the talker has to be dropped
// before the base is torn down.
class QwenGenerationTest : public QwenTalkerTest {
 protected:
  void SetUp() override {
    QwenTalkerTest::SetUp();
    sources_.voice_dir = dir_.path() / "voice";
    sources_.legacy_voice_dir = dir_.path() / "models" / "tts" / "voice";
    fs::create_directories(presets());
    auto made = load();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    slot_.engine = std::make_unique<QwenTalker>(std::move(*made));
    slot_.sample_rate = 24000;
  }
  void TearDown() override {
    // Assigning an empty pointer destroys the talker now, while the base fixture it was loaded
    // from is still whole.
    slot_.engine = std::unique_ptr<QwenTalker>{};
    QwenTalkerTest::TearDown();
  }

  fs::path presets() const { return sources_.voice_dir / "presets"; }
  // Writes four bytes, which is no playable recording. That is enough here because the tests look
  // at which path is chosen, not at the sound.
  fs::path recording(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream{path} << "RIFF";
    return path;
  }

  LlamaResult<tts::service::QwenClip> generate(std::string_view words, const std::optional<fs::path>& voice,
                                          std::uint32_t budget = 150, const AudioDelivery& deliver = {}) {
    // The sampling values are unusual enough to be recognised in the stub's input record: top_k
    // 40, top_p 0.95 and seed 1234 are checked there.
    return tts::service::generate_qwen(slot_, sources_, words, "en", voice, VoiceSampling{40, 0.95F, 0.8F, 1234}, budget,
                                  deliver);
  }

  tts::service::VoiceSources sources_;
  LocalEngine slot_;
};

TEST_F(QwenGenerationTest, OnlyAnInstalledPresetConditionsTheTalker) {
  // Only the path is made here; the loop creates or removes the file as each case asks.
  const fs::path serena = presets() / "serena.wav";
  const fs::path anna = recording(presets() / "anna.wav");
  const fs::path learned = recording(sources_.voice_dir / "my_voice.wav");
  // It shares its file name with the installed preset, so a choice made by name alone would
  // wrongly accept it.
  const fs::path foreign = recording(dir_.path() / "elsewhere" / "anna.wav");
  struct Case {
    const char* name;
    bool serena_installed;
    std::optional<fs::path> voice;
    std::optional<fs::path> speaker;  // the recording the talker is given; none: its built-in voice
  };
  const Case cases[] = {
      {"a preset speaks itself", true, anna, anna},
      {"no voice speaks the default preset", true, std::nullopt, serena},
      {"the learned voice is never used", true, learned, serena},
      {"a recording outside the presets is never used", true, foreign, serena},
      {"the learned voice without the default preset", false, learned, std::nullopt},
      {"no voice and no default preset", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.serena_installed) {
      recording(serena);
    } else {
      // Removing a file that is already gone is no error, which the last case relies on after the
      // one before it.
      fs::remove(serena);
    }
    // The stub keeps the last path it was given. Without this reset, a case with no speaker would
    // be compared with the path of an earlier case.
    mtmd_->speaker_path[0] = '\0';
    auto clip = generate("good game", c.voice);
    ASSERT_TRUE(clip.has_value()) << clip.error().text();
    EXPECT_EQ(mtmd_->input.has_speaker, c.speaker.has_value());
    EXPECT_EQ(std::string{mtmd_->speaker_path}, c.speaker ? c.speaker->string() : "");
    // With the built-in voice the slot remembers no path at all, which is different from an empty
    // one.
    EXPECT_EQ(slot_.last_speaker_path, c.speaker ? std::optional{c.speaker->string()} : std::nullopt);
    // The recording's bitmap must be released by the end of each clip, not when the talker goes
    // away.
    EXPECT_EQ(mtmd_->bitmaps_alive, 0);
  }
  EXPECT_EQ(mtmd_->input.top_k, 40);
  EXPECT_FLOAT_EQ(mtmd_->input.top_p, 0.95F);
  EXPECT_EQ(mtmd_->input.seed, 1234U);
}

TEST_F(QwenGenerationTest, FramesStopAtTheEndOfSpeechOrTheBudget) {
  struct Case {
    const char* name;
    int done_at;  // 0: the model never says it is done
    std::uint32_t budget;
    std::uint32_t frames;
  };
  // The frame that reports the end is counted, so done at 40 gives 40 frames. A budget of 5000 is
  // cut to 900.
  const Case cases[] = {
      {"done at the first frame", 1, 150, 1},
      {"done before the budget", 40, 150, 40},
      {"the budget ends a clip that never ends", 0, 150, 150},
      {"no budget goes past 900 frames", 0, 5000, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mtmd_->done_at = c.done_at;
    // The stub's counter runs on between clips, so it restarts here to be compared with this clip
    // alone.
    mtmd_->gen_steps = 0;
    auto clip = generate("good game", std::nullopt, c.budget);
    ASSERT_TRUE(clip.has_value()) << clip.error().text();
    EXPECT_EQ(clip->frames, c.frames);
    EXPECT_EQ(mtmd_->gen_steps, static_cast<int>(c.frames));
    // Running out of budget is a normal end, not a cancellation.
    EXPECT_FALSE(clip->cancelled);
  }
}

TEST_F(QwenGenerationTest, TheWholeClipIsDeliveredOnceWithItsTimings) {
  mtmd_->output_bytes = 4 * 36000;  // 1.5 s at 24 kHz
  std::vector<std::vector<float>> delivered;
  // The samples are copied because a span does not own them and may not be kept after the
  // callback.
  auto clip = generate("good game", std::nullopt, 150,
                       [&](std::span<const float> pcm) { delivered.emplace_back(pcm.begin(), pcm.end()); });
  ASSERT_TRUE(clip.has_value()) << clip.error().text();
  ASSERT_EQ(delivered.size(), 1U);
  EXPECT_EQ(delivered.front(), clip->samples);
  ASSERT_EQ(clip->samples.size(), 36000U);
  EXPECT_EQ(clip->stats.audio_ms, 1500U);
  EXPECT_EQ(clip->stats.lm_ms + clip->stats.flow_ms + clip->stats.vocoder_ms, 0U);
  ASSERT_TRUE(slot_.last_stats.has_value());
  EXPECT_EQ(slot_.last_stats->audio_ms, 1500U);

  mtmd_->output_bytes = 4 * 24001;  // one sample past a second: the milliseconds are truncated
  auto odd = generate("good game", std::nullopt);
  ASSERT_TRUE(odd.has_value()) << odd.error().text();
  EXPECT_EQ(odd->stats.audio_ms, 1000U);
}

// The clip reaches a voice-out sink whole: 1.5 s at the talker's 24 kHz is 1.5 s queued on a 48 kHz
// output once the resampler's last chunk is flushed.
TEST_F(QwenGenerationTest, TheClipPlaysOnTheVoiceOutSinks) {
  namespace pa = platform::audio;
  // The output runs at 48 kHz against the talker's 24 kHz, so the clip has to be resampled: 36000
  // samples become about 72000.
  auto host = std::make_shared<pa::FakeHost>();  // streams hold on to their host
  pa::FakeDeviceSpec speakers = pa::fake_output("spk", "Speakers", 1, 48000);
  host->add_device(std::move(speakers));
  host->set_defaults("", "spk");
  auto sink = voice_out::build_output(*host, std::nullopt, false);
  ASSERT_TRUE(sink.has_value()) << sink.error().message();

  TtsSharedState service;
  // A factor of 1.0 leaves the duration alone, so the queued seconds can be compared with the
  // clip's own.
  voice_out::StreamStretcher stretcher{1.0F};
  voice_out::ChunkDelivery delivery;
  // The delivery holds plain pointers to the sink, the stretcher and the service, so all three
  // must outlive its use.
  delivery.voice_out = sink->get();
  delivery.budget = 150;
  delivery.stretcher = &stretcher;
  delivery.service = &service;
  mtmd_->output_bytes = 4 * 36000;
  auto clip = tts::service::generate_qwen(slot_, sources_, "good game", "en", std::nullopt,
                                          VoiceSampling{40, 0.95F, 0.8F, 1234}, 150, delivery);
  ASSERT_TRUE(clip.has_value()) << clip.error().text();
  EXPECT_TRUE(delivery.delivered);
  EXPECT_FALSE(delivery.first_chunk);
  // The total counts the talker's samples before resampling; at the output rate it would be near
  // 72000.
  EXPECT_EQ(delivery.total, 36000U);
  ASSERT_TRUE(voice_out::flush(**sink).has_value());
  EXPECT_NEAR(voice_out::queued_seconds(**sink), 1.5F, 0.01F);
}

// The stub's step hook is a plain function pointer that cannot capture, so the flag reaches it
// through this global.
std::atomic<bool>* g_cancel = nullptr;
void cancel_at_third_step(int step) {
  if (step == 3 && g_cancel != nullptr) g_cancel->store(true);
}

TEST_F(QwenGenerationTest, ACancelledClipKeepsTheFramesMadeSoFar) {
  // The model never ends by itself, so stopping short of 150 frames can only come from the
  // cancellation.
  mtmd_->done_at = 0;
  auto token = std::make_shared<std::atomic<bool>>(false);
  cancel::enter_scope(token);
  g_cancel = token.get();
  mtmd_->on_step = &cancel_at_third_step;
  std::size_t delivered = 0;
  auto clip = generate("good game", std::nullopt, 150, [&](std::span<const float> pcm) { delivered += pcm.size(); });
  // The scope and the global are cleared before the first assertion, so a failure cannot leave a
  // raised flag behind for another test.
  cancel::clear_scope();
  g_cancel = nullptr;
  ASSERT_TRUE(clip.has_value()) << clip.error().text();
  EXPECT_TRUE(clip->cancelled);
  // The flag goes up during the third step, and that frame is still counted.
  EXPECT_EQ(clip->frames, 3U);
  EXPECT_EQ(clip->samples.size(), 480U);
  EXPECT_EQ(delivered, 0U) << "a cancelled clip's audio is collected, not played";
}

TEST_F(QwenGenerationTest, RefusalsBeforeTheTalkerSpeaks) {
  using namespace std::string_view_literals;
  const fs::path anna = recording(presets() / "anna.wav");
  struct Case {
    const char* name;
    std::string_view words;
    std::optional<fs::path> voice;
    Kind kind;
    std::string message;
  };
  // It lies inside the presets folder but is never written, so it is refused as missing and not
  // replaced by the default preset.
  const fs::path gone = presets() / "gone.wav";
  // The second text needs the sv literal to keep its NUL, since a plain C string would end at
  // "good". Positions count from zero, so the NUL after four letters is at 4.
  const Case cases[] = {
      {"a preset whose recording is missing", "good game", gone, Kind::RuntimeNotFound, gone.string()},
      {"a text with an inner NUL", "good\0game"sv, anna, Kind::CallFailed,
       "prompt: nul byte found in provided data at position: 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the record and the counters start empty in each case, so anything found in them below
    // was put there by this call.
    mtmd_->input = {};
    mtmd_->prompt_steps = mtmd_->gen_steps = mtmd_->output_calls = 0;
    auto clip = generate(c.words, c.voice);
    ASSERT_FALSE(clip.has_value());
    EXPECT_EQ(clip.error().kind(), c.kind);
    EXPECT_EQ(clip.error().message(), c.message);
    EXPECT_EQ(mtmd_->input.prompt[0], '\0') << "the input record was never set";
    EXPECT_EQ(mtmd_->prompt_steps + mtmd_->gen_steps + mtmd_->output_calls, 0);
    EXPECT_EQ(mtmd_->bitmaps_alive, 0);
  }

  // A slot that holds no engine gives an error rather than a crash.
  LocalEngine empty;
  auto none = tts::service::generate_qwen(empty, sources_, "good game", "en", std::nullopt, VoiceSampling{}, 150, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), Kind::CallFailed);
}

}  // namespace
}  // namespace kavrel::tts::cosy
