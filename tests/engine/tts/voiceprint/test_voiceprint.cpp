// Voiceprint enrolment on the real ONNX Runtime over the synthetic CAM++ and
// speech-tokenizer models (tests/support/models/cosy_acoustic_models.py): the
// conditioning is checked against the models' formulas applied directly to the
// features, and the "KCOSYVP1" cache against its byte layout.

#include "engine/tts/voiceprint/voiceprint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/tts/voiceprint/voice_recording.h"
#include "tests/engine/tts/cosy_test_models.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::tts::cosy {
namespace {

namespace fs = std::filesystem;

struct WavSpec {
  std::uint16_t format = 1;  // 1 PCM, 3 float
  std::uint16_t channels = 1;
  std::uint32_t rate = 16000;
  std::uint16_t bits = 16;
};

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A WAV file's bytes of interleaved samples; `declared` overrides the data size field.
std::string wav_bytes(const std::vector<float>& interleaved, WavSpec spec, std::optional<std::uint32_t> declared = {}) {
  std::string data;
  for (const float v : interleaved) {
    if (spec.format == 3) {
      std::uint32_t bits;
      std::memcpy(&bits, &v, 4);
      put32(data, bits);
    } else if (spec.bits == 16) {
      put16(data, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767.0F))));
    } else if (spec.bits == 24) {
      const auto s = static_cast<std::int32_t>(std::lround(v * 8388607.0F));
      for (int i = 0; i < 3; ++i) data += static_cast<char>((s >> (8 * i)) & 0xFF);
    }
  }
  std::string out = "RIFF";
  put32(out, static_cast<std::uint32_t>(36 + data.size()));
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, spec.format);
  put16(out, spec.channels);
  put32(out, spec.rate);
  put32(out, spec.rate * spec.channels * (spec.bits / 8));
  put16(out, static_cast<std::uint16_t>(spec.channels * (spec.bits / 8)));
  put16(out, spec.bits);
  out += "data";
  put32(out, declared.value_or(static_cast<std::uint32_t>(data.size())));
  return out + data;
}

void write_text(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A voiced-sounding test signal: two tones and a slow envelope.
std::vector<float> voice(std::size_t samples, std::uint32_t rate) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / rate;
    out[i] = static_cast<float>(0.4 * std::sin(2 * 3.14159265 * 220 * t) * (0.6 + 0.4 * std::sin(2 * 3.14159265 * 3 * t)) +
                                0.1 * std::sin(2 * 3.14159265 * 1330 * t));
  }
  return out;
}

std::vector<std::uint8_t> as_bytes(const std::string& s) { return {s.begin(), s.end()}; }

EnrollerModelPaths enroller_models(const std::string& campplus = "campplus.onnx",
                                   const std::string& tokenizer = "speech_tokenizer_v2.onnx") {
  return {test_models::model(campplus), test_models::model(tokenizer),
          test_models::model("mel_filters_whisper128.f32.bin"), test_models::model("mel_filters_matcha80.f32.bin")};
}

// The conditioning the synthetic models give, computed here from the features.
SpeakerConditioning expected_conditioning(const std::vector<float>& at16k, const std::vector<float>& at24k) {
  auto sessions = voiceprint::open_enroller(enroller_models());
  EXPECT_TRUE(sessions.has_value());
  const std::span<const float> head16k(at16k.data(), std::min<std::size_t>(at16k.size(), 480'000));
  const std::span<const float> head24k(at24k.data(), std::min<std::size_t>(at24k.size(), 720'000));
  SpeakerConditioning want;
  const std::vector<float> fbank = features::speaker_fbank(head16k);
  const std::size_t frames = fbank.size() / 80;
  for (std::size_t j = 0; j < 192; ++j) {
    double sum = 0;
    for (std::size_t i = 0; i < 80; ++i) {
      double mean = 0;
      for (std::size_t t = 0; t < frames; ++t) mean += fbank[t * 80 + i];
      sum += mean / static_cast<double>(frames) * 0.01 * (static_cast<int>((7 * i + 3 * j) % 11) - 5);
    }
    want.embedding.push_back(static_cast<float>(sum));
  }
  const auto log_mel = features::tokenizer_log_mel(head16k, sessions->whisper);
  EXPECT_TRUE(log_mel.has_value());
  const std::size_t mel_frames = log_mel->size() / 128;
  for (std::size_t f = 0; f < mel_frames; f += 4) {
    want.prompt_tokens.push_back(static_cast<std::int32_t>(std::floor(1000.0F * std::abs((*log_mel)[f]))));
  }
  auto prompt = features::prompt_mel(head24k, sessions->matcha);
  EXPECT_TRUE(prompt.has_value());
  const std::size_t k = std::min({want.prompt_tokens.size(), prompt->size() / 80 / 2, std::size_t{150}});
  want.prompt_tokens.resize(k);
  prompt->resize(160 * k);
  want.prompt_features = std::move(*prompt);
  return want;
}

class Voiceprint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(test_models::folder().empty()); }
  void SetUp() override {
    auto dir = testing::TempDir::create("kavrel-voiceprint-");
    ASSERT_TRUE(dir.has_value());
    dir_ = std::make_unique<testing::TempDir>(std::move(*dir));
    where_.cache_dir = root() / "content" / "voice" / "cache";
    where_.learned_voice = root() / "voice" / "my_voice.wav";
    where_.preset_dirs = {root() / "presets"};
  }
  fs::path root() const { return dir_->path(); }
  fs::path recording(const std::string& name, double seconds, WavSpec spec = {}) const {
    const fs::path path = root() / name;
    write_text(path, wav_bytes(voice(static_cast<std::size_t>(seconds * spec.rate), spec.rate), spec));
    return path;
  }

  std::unique_ptr<testing::TempDir> dir_;
  VoiceLocations where_;
};

TEST(VoiceRecording, WavFilesAreDecodedAndMixedDown) {
  // 16-bit mono, exactly as written.
  auto mono = engine::decode_wav(as_bytes(wav_bytes({0.5F, -0.25F, 0.0F}, {})));
  ASSERT_TRUE(mono.has_value()) << mono.error();
  EXPECT_EQ(mono->rate, 16000U);
  ASSERT_EQ(mono->samples.size(), 3U);
  EXPECT_NEAR(mono->samples[0], 16384.0 / 32768.0, 1e-4);
  // Stereo float: each pair becomes its mean; 24-bit integers scale by 2^23.
  auto stereo = engine::decode_wav(as_bytes(wav_bytes({0.5F, 0.1F, -1.0F, 0.0F}, {3, 2, 44100, 32})));
  ASSERT_TRUE(stereo.has_value()) << stereo.error();
  EXPECT_EQ(stereo->samples, (std::vector<float>{0.3F, -0.5F}));
  auto deep = engine::decode_wav(as_bytes(wav_bytes({0.5F}, {1, 1, 24000, 24})));
  ASSERT_TRUE(deep.has_value()) << deep.error();
  EXPECT_NEAR(deep->samples[0], 0.5, 1e-6);
}

TEST(VoiceRecording, BrokenWavFilesAreRefused) {
  struct Case {
    std::string bytes;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {wav_bytes({0.1F, 0.2F}, {1, 0, 16000, 16}), "header declares 0 channels"},
      {wav_bytes({0.1F, 0.2F}, {1, 1, 0, 16}), "header declares a sample rate of 0"},
      {wav_bytes({0.1F, 0.2F}, {}, 4000), "data chunk cut short: 4 of 4000 bytes"},
      {wav_bytes({0.1F}, {2, 1, 16000, 16}), "unsupported sample format 2 with 16 bits"},
      {"RIFX....WAVE", "not a WAV file"},
      {wav_bytes({}, {}).substr(0, 30), "format chunk cut short"},
  };
  for (const Case& c : cases) {
    auto decoded = engine::decode_wav(as_bytes(c.bytes));
    ASSERT_FALSE(decoded.has_value()) << c.reason;
    EXPECT_EQ(decoded.error(), c.reason);
  }
}

TEST_F(Voiceprint, RecordingsAreResampledToBothRates) {
  const fs::path stereo = root() / "stereo.wav";
  std::vector<float> interleaved;
  for (const float v : voice(44100, 44100)) {
    interleaved.push_back(v);
    interleaved.push_back(v * 0.5F);
  }
  write_text(stereo, wav_bytes(interleaved, {3, 2, 44100, 32}));
  auto loaded = engine::load_voice_recording(stereo);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->at16k.size(), 16000U);
  EXPECT_EQ(loaded->at24k.size(), 24000U);
  // The mean of the channels, band-limited: a 220 Hz tone keeps its level.
  float peak = 0;
  for (std::size_t i = 2000; i < 14000; ++i) peak = std::max(peak, std::abs(loaded->at16k[i]));
  EXPECT_NEAR(peak, 0.75 * 0.5, 0.05);

  // 16 kHz recordings are copied unchanged for the 16 kHz path.
  const fs::path plain = recording("plain.wav", 1.0);
  auto direct = engine::load_voice_recording(plain);
  ASSERT_TRUE(direct.has_value());
  auto decoded = engine::decode_wav(as_bytes([&] {
    std::ifstream in(plain, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }()));
  EXPECT_EQ(direct->at16k, decoded->samples);
  EXPECT_EQ(direct->at24k.size(), 24000U);

  const fs::path silent = root() / "zero.wav";
  write_text(silent, wav_bytes({0.1F}, {1, 0, 16000, 16}));
  auto refused = engine::load_voice_recording(silent);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "audio: " + silent.string() + ": header declares 0 channels");
}

TEST_F(Voiceprint, ConditioningMatchesTheModelsOverTheFeatures) {
  struct Case {
    double seconds;
    std::size_t tokens;  // 25 a second, at most 150
  };
  // 45 s: only the first 30 s are read, and 6 s of prompt kept.
  for (const Case c : {Case{1.0, 25}, Case{3.0, 75}, Case{45.0, 150}}) {
    SCOPED_TRACE(c.seconds);
    const std::vector<float> at16k = voice(static_cast<std::size_t>(c.seconds * 16000), 16000);
    const std::vector<float> at24k = voice(static_cast<std::size_t>(c.seconds * 24000), 24000);
    auto sessions = voiceprint::open_enroller(enroller_models());
    ASSERT_TRUE(sessions.has_value()) << sessions.error().text();
    auto got = voiceprint::conditioning(*sessions, at16k, at24k);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    const SpeakerConditioning want = expected_conditioning(at16k, at24k);
    ASSERT_EQ(got->embedding.size(), 192U);
    for (std::size_t j = 0; j < 192; ++j) EXPECT_NEAR(got->embedding[j], want.embedding[j], 1e-4) << j;
    EXPECT_EQ(got->prompt_tokens, want.prompt_tokens);
    EXPECT_EQ(got->prompt_features, want.prompt_features);
    EXPECT_EQ(got->prompt_tokens.size(), c.tokens);
    EXPECT_EQ(got->prompt_features.size(), 160 * got->prompt_tokens.size());
    EXPECT_GT(got->prompt_tokens.size(), 0U);
  }
}

TEST_F(Voiceprint, ShortClipsAndBrokenModelsAreRefused) {
  const std::vector<float> short16k = voice(14'400, 16000);  // 0.9 s
  const std::vector<float> short24k = voice(21'600, 24000);
  auto sessions = voiceprint::open_enroller(enroller_models());
  ASSERT_TRUE(sessions.has_value());
  auto too_short = voiceprint::conditioning(*sessions, short16k, short24k);
  ASSERT_FALSE(too_short.has_value());
  EXPECT_EQ(too_short.error().text(), "clip shorter than 1 s");

  const std::vector<float> at16k = voice(32'000, 16000);
  const std::vector<float> at24k = voice(48'000, 24000);
  auto narrow = voiceprint::open_enroller(enroller_models("campplus_191.onnx"));
  ASSERT_TRUE(narrow.has_value());
  auto refused = voiceprint::conditioning(*narrow, at16k, at24k);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "CAM++ returned 191 dims");

  auto floats = voiceprint::open_enroller(enroller_models("campplus.onnx", "tokenizer_float.onnx"));
  ASSERT_TRUE(floats.has_value());
  auto not_tokens = voiceprint::conditioning(*floats, at16k, at24k);
  ASSERT_FALSE(not_tokens.has_value());
  EXPECT_EQ(not_tokens.error().kind(), VoiceprintError::Kind::Message);

  // int32 tokens are read as they are.
  auto int32 = voiceprint::open_enroller(enroller_models("campplus.onnx", "tokenizer_int32.onnx"));
  ASSERT_TRUE(int32.has_value());
  auto read = voiceprint::conditioning(*int32, at16k, at24k);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->prompt_tokens, expected_conditioning(at16k, at24k).prompt_tokens);

  EnrollerModelPaths missing = enroller_models();
  missing.matcha_filters = root() / "none.bin";
  auto absent = voiceprint::open_enroller(missing);
  ASSERT_FALSE(absent.has_value());
  EXPECT_NE(absent.error().text().find("none.bin"), std::string::npos) << absent.error().text();
}

TEST_F(Voiceprint, FilesRoundTripAndDamagedOnesAreRefused) {
  SpeakerConditioning c;
  c.embedding = {1.5F, -2.0F};
  c.prompt_tokens = {7, -1, 6561};
  c.prompt_features = {0.25F};
  const fs::path path = root() / "x.cond";
  ASSERT_TRUE(voiceprint::write_file(path, c).has_value());
  EXPECT_EQ(fs::file_size(path), 20U + 4 * (2 + 3 + 1));
  // Derived from a voice recording: private to the user, like the recording, under any umask.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(bytes.substr(0, 12), std::string("KCOSYVP1\x02\x00\x00\x00", 12));
  auto back = voiceprint::read_file(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->embedding, c.embedding);
  EXPECT_EQ(back->prompt_tokens, c.prompt_tokens);
  EXPECT_EQ(back->prompt_features, c.prompt_features);

  for (const std::string& damaged :
       {bytes.substr(0, 19), "KCOSYVP2" + bytes.substr(8), bytes.substr(0, bytes.size() - 1), bytes + "x"}) {
    write_text(path, damaged);
    auto read = voiceprint::read_file(path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text, "voiceprint cache");
  }
  // Written again over a file of another mode: replaced whole, private again.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(voiceprint::write_file(path, c).has_value());
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(voiceprint::read_file(path).has_value());

  EXPECT_TRUE(voiceprint::write_file(root() / "new-folder" / "x.cond", c).has_value()) << "a missing folder is made";
  write_text(root() / "plain", "x");
  const auto blocked = voiceprint::write_file(root() / "plain" / "x.cond", c);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().text.find("plain"), std::string::npos) << blocked.error().text;
}

TEST_F(Voiceprint, CacheNamesFollowTheRecording) {
  write_text(where_.learned_voice, "x");
  write_text(root() / "presets" / "serena.wav", "x");
  EXPECT_EQ(voiceprint::cache_path(where_.learned_voice, where_), where_.cache_dir / "my_voice.cond");
  EXPECT_EQ(voiceprint::cache_path(root() / "presets" / "serena.wav", where_), where_.cache_dir / "serena.cond");
  // Through a symbolic link it is still the learned voice.
  fs::create_symlink(where_.learned_voice, root() / "link.wav");
  EXPECT_EQ(voiceprint::cache_path(root() / "link.wav", where_), where_.cache_dir / "my_voice.cond");

  const fs::path a = recording("a.wav", 0.1);
  const fs::path b = recording("b.wav", 0.1);
  const fs::path pa = voiceprint::cache_path(a, where_);
  const fs::path pb = voiceprint::cache_path(b, where_);
  EXPECT_EQ(pa.parent_path(), where_.cache_dir / "file");
  EXPECT_TRUE(fs::is_directory(pa.parent_path()));
  const std::string na = pa.filename().string();
  ASSERT_EQ(na.size(), 16 + 1 + 16 + 5);
  EXPECT_NE(na.substr(0, 16), pb.filename().string().substr(0, 16));
  // A stranger named like a preset is not the preset.
  EXPECT_EQ(voiceprint::cache_path(recording("serena.wav", 0.1), where_).parent_path(), where_.cache_dir / "file");
}

TEST_F(Voiceprint, EnrolmentIsCachedUntilTheRecordingChanges) {
  fs::create_directories(where_.learned_voice.parent_path());
  write_text(where_.learned_voice, wav_bytes(voice(40'000, 16000), {}));
  const fs::path cached = where_.cache_dir / "my_voice.cond";
  testing::CapturedLog log(log::Level::info);
  VoiceEnroller enroller(enroller_models(), where_);
  auto first = enroller.enroll(where_.learned_voice);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_FALSE(enroller.sessions_open());  // dropped after a success
  EXPECT_TRUE(log.contains("[TTS] cosy enroller opened in "));
  EXPECT_TRUE(log.contains("[TTS] enrolled " + where_.learned_voice.string() + " in "));
  ASSERT_TRUE(fs::exists(cached));

  // A newer voiceprint file is used without any model: these paths lead nowhere.
  EnrollerModelPaths nowhere{root() / "no1", root() / "no2", root() / "no3", root() / "no4"};
  VoiceEnroller offline(nowhere, where_);
  auto reused = offline.enroll(where_.learned_voice);
  ASSERT_TRUE(reused.has_value()) << reused.error().text();
  EXPECT_EQ(reused->prompt_tokens, first->prompt_tokens);
  EXPECT_EQ(reused->embedding, first->embedding);

  // A damaged file is enrolled again and rewritten.
  const auto good_size = fs::file_size(cached);
  write_text(cached, "KCOSYVP1 and not much more");
  fs::last_write_time(cached, fs::last_write_time(where_.learned_voice) + std::chrono::seconds(1));
  auto again = enroller.enroll(where_.learned_voice);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(fs::file_size(cached), good_size);

  // A touched recording is enrolled again (and here, without models, fails trying).
  fs::last_write_time(where_.learned_voice, fs::last_write_time(cached) + std::chrono::seconds(5));
  auto stale = offline.enroll(where_.learned_voice);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind(), CosyError::Kind::Voiceprint);
}

TEST_F(Voiceprint, AChangedRecordingReplacesItsOlderVoiceprints) {
  const fs::path rec = recording("mine.wav", 2.0);
  VoiceEnroller enroller(enroller_models(), where_);
  ASSERT_TRUE(enroller.enroll(rec).has_value());
  const fs::path before = voiceprint::cache_path(rec, where_);
  ASSERT_TRUE(fs::exists(before));
  const fs::path other = recording("other.wav", 2.0);
  ASSERT_TRUE(enroller.enroll(other).has_value());

  write_text(rec, wav_bytes(voice(48'000, 16000), {}));  // another size, another time
  fs::last_write_time(rec, fs::last_write_time(before) + std::chrono::seconds(3));
  ASSERT_TRUE(enroller.enroll(rec).has_value());
  const fs::path after = voiceprint::cache_path(rec, where_);
  EXPECT_NE(after, before);
  EXPECT_TRUE(fs::exists(after));
  EXPECT_FALSE(fs::exists(before));
  EXPECT_TRUE(fs::exists(voiceprint::cache_path(other, where_)));  // another recording's stays
}

TEST_F(Voiceprint, BadRecordingsFailWithTheirOwnErrors) {
  VoiceEnroller enroller(enroller_models(), where_);
  const fs::path cut = root() / "cut.wav";
  std::string bytes = wav_bytes(voice(32'000, 16000), {});
  write_text(cut, bytes.substr(0, bytes.size() / 2));
  auto refused = enroller.enroll(cut);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), CosyError::Kind::Audio);
  EXPECT_NE(refused.error().text().find("data chunk cut short"), std::string::npos) << refused.error().text();

  auto too_short = enroller.enroll(recording("short.wav", 0.9));
  ASSERT_FALSE(too_short.has_value());
  EXPECT_EQ(too_short.error().text(), "voiceprint: clip shorter than 1 s");
  EXPECT_TRUE(enroller.sessions_open());  // kept for the next attempt

  auto missing = enroller.enroll(root() / "absent.wav");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), CosyError::Kind::Audio);
}

}  // namespace
}  // namespace kavrel::tts::cosy
