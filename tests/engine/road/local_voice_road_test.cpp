// Speech synthesis on the machine through the C interface: a data folder holding CosyVoice2 (laid out
// from the synthetic models the tests generate) and the synthesis runtime (the bootstrap's llama.cpp
// build, installed and sealed as the resource manager leaves a download), the preset voice's
// recording in the voice folder. "tts.synthesize" in English loads the engine through the real
// start-up, enrols the preset and hands the speech to the host as "tts_host.audio".
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/audio/clips/wav.h"
#include "engine/models/integrity.h"
#include "tests/engine/resources/signed_seal.h"
#include "tests/engine/tts/cosy_model_folder.h"
#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/models/qwen3_decoder.h"

namespace kavrel::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The preset's recording: 1.5 s of a two-tone sound at 24 kHz.
void write_preset(const fs::path& path) {
  std::vector<float> recording(36000);
  for (std::size_t i = 0; i < recording.size(); ++i) {
    const double t = static_cast<double>(i) / 24000.0;
    recording[i] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 180 * t) +
                                      0.1 * std::sin(2 * std::numbers::pi * 620 * t));
  }
  const auto wav = audio::wav::encode_mono16(recording, 24000);
  ASSERT_TRUE(wav.has_value());
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(wav->data()), static_cast<std::streamsize>(wav->size()));
}

class LocalVoiceRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tts::cosy::test_models::folder().empty());
    auto made = TempDir::create("kavrel-local-voice-road-");
    ASSERT_TRUE(made) << made.error();
    home.emplace(std::move(*made));
    const fs::path kavrel_data = home->path() / "data" / "kavrel";
    // CosyVoice2, with its task row in the mode that ends a sentence once the end may be drawn.
    const fs::path models = kavrel_data / "content" / "voice" / "synth";
    fs::create_directories(models);
    tts::cosy::lay_out_model_folder(models);
    std::vector<float> rows(2 * tts::cosy::kLmWidth, 0.0F);
    rows[0] = 1.0F;
    rows[tts::cosy::kLmWidth + 1] = 1.0F;
    rows[tts::cosy::kLmWidth + 3] = 1.0F;
    std::ofstream(models / "llm_embedding.f32.bin", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(rows.data()), static_cast<std::streamsize>(rows.size() * sizeof(float)));
    // The synthesis runtime: copied and sealed with the service's signature, as an installed download
    // (the engine loads native code from its data folder only when the signed seal matches).
    const fs::path runtime = kavrel_data / "content" / "runtime" / "voice-gpu";
    fs::create_directories(runtime);
    for (const auto& entry : fs::directory_iterator(kavrel::test::llama_runtime_dir())) {
      if (entry.is_regular_file()) fs::copy_file(entry.path(), runtime / entry.path().filename());
    }
    std::ofstream(runtime / "libmtmd.so") << "the talker's library, unused by CosyVoice2";
    const auto key = resources::testing::build_key_pair();
    ASSERT_TRUE(key);
    auto sealed = resources::testing::seal_signed(runtime, "runtime/llama-vulkan-tts", "test", *key);
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    write_preset(kavrel_data / "voice" / "presets" / "serena.wav");
    data_home.emplace("XDG_DATA_HOME", (home->path() / "data").string());

    sdk = real_sdk();
    ASSERT_TRUE(sdk);
    host = std::make_unique<TestHost>(sdk);
    host->on_host_call([this](const HostCallRequest& call) {
      if (call.name != "tts_host.audio") return 1;
      std::vector<float> samples(call.bytes.size() / sizeof(float));
      std::memcpy(samples.data(), call.bytes.data(), samples.size() * sizeof(float));
      {
        std::lock_guard lock(chunks_m);
        chunks.push_back({json::parse(call.args), std::move(samples)});
      }
      call.reply(call.request_id, "{}", nullptr, 0);
      return 0;
    });
    ASSERT_EQ(host->create(), KAVREL_SDK_OK);
  }
  void TearDown() override {
    if (HasFailure() && host) {
      for (const auto& line : host->logs()) std::printf("log %u %s\n", line.level, line.message.c_str());
      for (const auto& e : host->events()) std::printf("event %s %s\n", e.name.c_str(), e.payload.c_str());
    }
    host.reset();
  }

  std::optional<json> done_of(const std::string& id) const {
    for (const auto& e : host->events_named("tts-done")) {
      json payload = json::parse(e.payload);
      if (payload.value("id", "") == id) return payload;
    }
    return std::nullopt;
  }

  struct Chunk {
    json args;
    std::vector<float> samples;
  };
  std::optional<TempDir> home;
  std::optional<ScopedEnv> data_home;
  const SdkApi* sdk = nullptr;
  std::unique_ptr<TestHost> host;
  std::mutex chunks_m;
  std::vector<Chunk> chunks;
};

TEST_F(LocalVoiceRoad, AnEnglishRequestIsSpokenOnTheMachineAndHandedToTheHost) {
  const auto status = host->invoke("tts.status");
  ASSERT_TRUE(status.out);
  ASSERT_EQ(json::parse(*status.out).at("missing"), json::array()) << *status.out;

  const json request = {{"id", "local-1"}, {"text", "Hello there."}, {"lang", "en"}, {"voice", {{"preset", "serena"}}}};
  const auto admitted = host->invoke("tts.synthesize", request.dump().c_str());
  ASSERT_EQ(admitted.status, KAVREL_SDK_OK) << admitted.last_error.value_or("");
  // Loading and speaking on real models: a generous bound for a loaded two-core machine.
  const auto limit = std::chrono::steady_clock::now() + 240s;
  while (!done_of("local-1") && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
  const auto end = done_of("local-1");
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->value("ok", false), true) << end->dump();
  EXPECT_GT(end->value("audio_ms", 0), 0) << end->dump();
  EXPECT_EQ(end->value("origin", ""), "request");

  std::lock_guard lock(chunks_m);
  ASSERT_FALSE(chunks.empty());
  std::size_t samples = 0;
  bool heard = false;
  for (const Chunk& c : chunks) {
    EXPECT_EQ(c.args.value("id", ""), "local-1");
    EXPECT_EQ(c.args.value("sample_rate", 0U), 24000U);
    EXPECT_EQ(c.args.value("samples", std::size_t{0}), c.samples.size());
    samples += c.samples.size();
    for (float v : c.samples) {
      ASSERT_TRUE(std::isfinite(v));
      heard = heard || std::abs(v) > 1e-4F;
    }
  }
  EXPECT_TRUE(heard) << "not silence";
  EXPECT_TRUE(chunks.back().args.value("last", false));
  EXPECT_EQ(static_cast<std::size_t>(end->value("audio_ms", 0)), samples * 1000 / 24000);
  // The preset was enrolled on the machine and its voiceprint kept, private to the user.
  const fs::path voiceprint = home->path() / "data" / "kavrel" / "content" / "voice" / "cache" / "serena.cond";
  ASSERT_TRUE(fs::exists(voiceprint));
  EXPECT_EQ(fs::status(voiceprint).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace kavrel::testing
