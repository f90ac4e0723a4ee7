// The sessions' voice-out service over the synthesis request side.
#include "engine/pipeline/language/synth_voice_out.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "engine/tts/requests/engine_synth.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::pipeline::voice_out_lang {
namespace {

TEST(SynthVoiceOutTest, SpeaksThroughTheSpeakSessionWhileItIsOn) {
  auto dir = testing::TempDir::create("kavrel-synth-voice-out-");
  ASSERT_TRUE(dir) << dir.error();
  std::mutex mutex;
  std::vector<std::string> done;  // ids of "tts-done"
  auto host = std::make_shared<const tts::EventHook>([&](std::string_view name, const json::Value& payload) {
    std::lock_guard lock(mutex);
    if (name == "tts-done") done.push_back(payload["id"].get<std::string>() + ":" + payload["reason"].get<std::string>());
  });
  tts::SynthHandles handles;
  handles.sources.voice_dir = dir->path() / "voice";
  handles.sources.legacy_voice_dir = dir->path() / "legacy";
  auto synth = tts::EngineSynth::create(host, std::move(handles), false);
  const std::shared_ptr<VoiceOutService> service = synth_voice_out(synth);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(synth_voice_out(nullptr), nullptr);

  EXPECT_EQ(service->status(), std::nullopt) << "off until the speak session is on";
  EXPECT_EQ(service->can_speak("en"), "stale");
  EXPECT_EQ(service->speak("Hello.", "en", "u1", false, 0), "stale");
  const auto before = service->identity();

  synth->store_session_settings(tts::SpeakSessionSettings{.enabled = true, .language = "ja"});
  EXPECT_NE(service->identity(), before);
  ASSERT_TRUE(service->status());
  EXPECT_EQ(service->status()->output_language, "ja");
  EXPECT_TRUE(service->status()->output_active);
  EXPECT_EQ(service->can_speak("ja-JP"), std::nullopt);
  EXPECT_EQ(service->can_speak("tlh"), "unsupported_language");

  // Spoken under the reserved ids; without a synthesis loop in this build each ends as unavailable.
  EXPECT_EQ(service->speak("こんにちは。", "ja", "u1", true, 2), std::nullopt);
  EXPECT_EQ(service->speak("さようなら。", "ja", "u1", false, 0), std::nullopt);
  std::shared_ptr<tts::TtsService> voice_out = synth->voice_out();
  ASSERT_NE(voice_out, nullptr);
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (done.size() == 2) break;
    }
    std::this_thread::yield();
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(done, (std::vector<std::string>{"u1-seg-2:unavailable", "u1-final:unavailable"}));
  }

  synth->set_residency(tts::Residency::Off, std::nullopt);
  EXPECT_EQ(service->can_speak("ja"), "unloaded");
  EXPECT_EQ(service->speak("まだ？", "ja", "u2", false, 0), "unloaded");

  synth->store_session_settings(tts::SpeakSessionSettings{.enabled = true});
  ASSERT_TRUE(service->status());
  EXPECT_EQ(service->status()->output_language, std::nullopt) << "\"follow\" speaks whatever was translated";
}

}  // namespace
}  // namespace kavrel::pipeline::voice_out_lang
