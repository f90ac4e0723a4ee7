// The stand-in's cloud voice with a real voice model: the Piper voice that scripts/fetch-models
// converts for sherpa-onnx, answering "/v1/voice" with speech in the tone's rate, format and
// framing; the resampling between the model's rate and the route's; and the start refused for a
// model folder that cannot load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <mutex>
#include <numbers>
#include <numeric>

#include <nlohmann/json.hpp>

#include "devcloud/sherpa_voice.h"
#include "devcloud/voice_gateway.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::devcloud::testing {
namespace {

namespace fs = std::filesystem;
namespace dv = voice_gateway;
using ::testing::HasSubstr;
using json = nlohmann::json;

// ---- resampling ----

std::vector<float> sine(double hz, std::uint32_t rate, std::size_t count, double amplitude = 0.5) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return out;
}

// The amplitude of `hz` in `x` (at `rate`), from a least-squares fit of a sine and a cosine.
double amplitude_at(std::span<const float> x, double hz, std::uint32_t rate) {
  std::complex<double> acc{};
  for (std::size_t i = 0; i < x.size(); ++i)
    acc += static_cast<double>(x[i]) * std::polar(1.0, -2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate);
  return 2.0 * std::abs(acc) / static_cast<double>(x.size());
}

TEST(VoiceResampleTest, KeepsPitchLengthAndLevelAndDropsWhatTheNewRateCannotCarry) {
  struct Case {
    const char* name;
    std::uint32_t from, to;
    double hz;
    double kept;  // expected amplitude ratio: 1 in the pass band, about 0 above the new Nyquist
  };
  const Case cases[] = {
      {"the model's rate to the route's", 22050, 24000, 440.0, 1.0},
      {"the model's rate to the route's, high in the band", 22050, 24000, 9000.0, 1.0},
      {"down, in the band", 24000, 16000, 1000.0, 1.0},
      {"down, above the new Nyquist", 24000, 16000, 10000.0, 0.0},
      {"the same rate", 24000, 24000, 440.0, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = sine(c.hz, c.from, c.from);  // one second
    const auto out = sherpa_voice::resample(in, c.from, c.to);
    EXPECT_NEAR(static_cast<double>(out.size()), c.to, 1.0);
    // Away from the edges, where the filter runs out of input.
    const std::span<const float> middle(out.data() + c.to / 10, c.to * 8 / 10);
    const double level = amplitude_at(middle, c.hz, c.to) / 0.5;
    if (c.kept > 0.5) {
      EXPECT_NEAR(level, 1.0, 0.02);
      // Nothing but the sine: the rest of the signal's power is below -40 dB of it.
      double power = 0.0;
      for (float s : middle) power += static_cast<double>(s) * s;
      power /= static_cast<double>(middle.size());
      const double rest = power - 0.5 * std::pow(level * 0.5, 2);
      EXPECT_LT(rest, 1e-4 * 0.5 * 0.25) << "distortion";
    } else {
      EXPECT_LT(level, 0.01) << "an alias of the tone passed";
    }
  }
  EXPECT_TRUE(sherpa_voice::resample({}, 22050, 24000).empty());
}

// ---- what the route answers ----

struct Heard {
  json ready;
  json end;
  std::vector<std::int16_t> samples;
  std::uint32_t frames = 0;
};

std::uint64_t read_le(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

// Says `text` on a fresh connection and reads the sentence back, checking its framing.
std::expected<Heard, std::string> say(const std::string& ws_base_url, const std::string& text, std::uint64_t id = 7) {
  ClientOptions options;
  options.timeout = std::chrono::seconds(120);  // a bound for a loaded machine, never a speed target
  auto ws = WsTestClient::connect(ws_base_url + dv::kPath, options,
                                  {{"Authorization", "Bearer tok-voice"}, {"Sec-WebSocket-Protocol", dv::kProtocol}});
  if (!ws) return std::unexpected(ws.error());
  Heard heard;
  if (auto s = ws->send({false, R"({"t":"hello","token":"","client":"0.1.11"})"}); !s) return std::unexpected(s.error());
  auto ready = ws->receive();
  if (!ready) return std::unexpected(ready.error());
  heard.ready = json::parse(ready->data);
  const json message = {{"t", "say"}, {"id", id}, {"text", text}, {"lang", "en"}, {"voice", "devcloud-alto"}};
  if (auto s = ws->send({false, message.dump()}); !s) return std::unexpected(s.error());
  bool started = false;
  bool last = false;
  for (;;) {
    auto m = ws->receive();
    if (!m) return std::unexpected(m.error());
    if (!m->binary) {
      const json j = json::parse(m->data);
      if (j["t"] == "start") {
        started = true;
        continue;
      }
      if (j["t"] != "end") return std::unexpected("unexpected message " + m->data);
      heard.end = j;
      break;
    }
    if (!started) return std::unexpected(std::string("audio before \"start\""));
    if (last) return std::unexpected(std::string("audio after the last frame"));
    if (m->data.size() < 16 || m->data[0] != 1) return std::unexpected(std::string("not a version-1 audio frame"));
    if (read_le(m->data, 4, 4) != heard.frames) return std::unexpected("frame out of order: " + std::to_string(heard.frames));
    if (read_le(m->data, 8, 8) != id) return std::unexpected(std::string("frame of another sentence"));
    last = (m->data[1] & 1) != 0;
    for (std::size_t at = 16; at + 1 < m->data.size(); at += 2)
      heard.samples.push_back(static_cast<std::int16_t>(read_le(m->data, at, 2)));
    ++heard.frames;
  }
  if (heard.end["reason"] == "done" && !last) return std::unexpected(std::string("\"done\" without a last frame"));
  return heard;
}

// ---- what speech looks like, next to the tone ----

struct Shape {
  double seconds = 0;
  std::size_t gaps = 0;             // quiet stretches of 40 ms or more between sounds
  double crossing_variation = 0;    // spread of the zero-crossing rate over loud 20 ms frames (std / mean)
  double peak_share = 0;            // share of the power in the strongest 20 Hz band
};

Shape shape_of(const std::vector<std::int16_t>& s) {
  Shape out;
  out.seconds = static_cast<double>(s.size()) / dv::kRate;
  constexpr std::size_t kHop = dv::kRate / 100;  // 10 ms
  std::vector<double> rms;
  for (std::size_t at = 0; at + kHop <= s.size(); at += kHop) {
    double e = 0;
    for (std::size_t i = at; i < at + kHop; ++i) e += static_cast<double>(s[i]) * s[i];
    rms.push_back(std::sqrt(e / kHop));
  }
  if (rms.empty()) return out;
  const double loud = *std::ranges::max_element(rms);
  const double quiet = 0.05 * loud;  // -26 dB
  std::size_t run = 0;
  bool heard_sound = false;
  std::vector<double> crossings;
  for (std::size_t f = 0; f < rms.size(); ++f) {
    if (rms[f] < quiet) {
      ++run;
      continue;
    }
    if (heard_sound && run >= 4) ++out.gaps;
    heard_sound = true;
    run = 0;
    if (f + 1 < rms.size() && rms[f + 1] >= quiet) {
      std::size_t zc = 0;
      for (std::size_t i = f * kHop + 1; i < (f + 2) * kHop; ++i) zc += (s[i - 1] < 0) != (s[i] < 0);
      crossings.push_back(static_cast<double>(zc));
    }
  }
  if (!crossings.empty()) {
    const double mean = std::accumulate(crossings.begin(), crossings.end(), 0.0) / static_cast<double>(crossings.size());
    double var = 0;
    for (double c : crossings) var += (c - mean) * (c - mean);
    out.crossing_variation = mean > 0 ? std::sqrt(var / static_cast<double>(crossings.size())) / mean : 0;
  }
  // The power spectrum in 20 Hz bands (1200-sample blocks at 24 kHz), summed over the blocks.
  constexpr std::size_t kBlock = dv::kRate / 20;
  std::vector<std::complex<double>> turn(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) turn[i] = std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(i) / kBlock);
  std::vector<double> bands(kBlock / 2, 0.0);
  for (std::size_t at = 0; at + kBlock <= s.size(); at += kBlock) {
    for (std::size_t k = 1; k < kBlock / 2; ++k) {
      std::complex<double> acc{};
      for (std::size_t i = 0; i < kBlock; ++i) acc += static_cast<double>(s[at + i]) * turn[k * i % kBlock];
      bands[k] += std::norm(acc);
    }
  }
  const double total = std::accumulate(bands.begin(), bands.end(), 0.0);
  if (total > 0) out.peak_share = *std::ranges::max_element(bands) / total;
  return out;
}

fs::path real_voice_dir() { return fs::path{KAVREL_DEPS_DIR} / "real-models" / "piper-en-us-ljspeech"; }

std::expected<fs::path, std::string> real_voice() {
  const fs::path link = real_voice_dir();
  std::error_code ec;
  const fs::path dir = fs::canonical(link, ec);
  if (ec || !fs::is_regular_file(dir / "model.onnx") || !fs::is_regular_file(dir / "tokens.txt"))
    return std::unexpected("the real voice model is not ready (" + link.string() +
                           " has no model.onnx and tokens.txt): run scripts/bootstrap");
  return dir;
}

// Log lines of a server, kept for the test.
struct Lines {
  std::mutex m;
  std::vector<std::string> lines;
  std::vector<std::string> with(std::string_view part) {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
};

TEST(VoiceModelTest, SpeaksSentencesWithTheModelInTheTonesFormat) {
  auto model = real_voice();
  ASSERT_TRUE(model) << model.error();
  auto lines = std::make_shared<Lines>();
  DevcloudOptions options;
  options.server.voice_model.emplace().model_dir = *model;
  options.server.log = [lines](std::string_view l) {
    std::lock_guard lock(lines->m);
    lines->lines.emplace_back(l);
  };
  auto cloud = start_devcloud(options);
  ASSERT_TRUE(cloud) << cloud.error();
  // Loaded, then warmed up with a sentence of its own before anything listens: a client's first
  // sentence does not pay for the model's first run.
  const auto loaded = lines->with("voice model ");
  ASSERT_EQ(loaded.size(), 2U);
  EXPECT_THAT(loaded[0], HasSubstr(model->string() + " (sherpa-onnx 1.13.8, 22050 Hz, 2 threads) loaded in"));
  EXPECT_THAT(loaded[1], ::testing::MatchesRegex("voice model warmed up in [0-9]+ ms"));
  EXPECT_TRUE(lines->with("voice: ").empty()) << "the warm-up is not a client's sentence";

  const std::string six_words = "One, two, three, four, five, six.";
  auto heard = say(cloud->ws_base_url(), six_words);
  ASSERT_TRUE(heard) << heard.error();
  // The client's view is the tone's: 16-bit PCM at 24 kHz in 480-sample frames.
  EXPECT_EQ(heard->ready["audio"], json({{"rate", dv::kRate}, {"format", "pcm_s16le"}, {"frame_samples", dv::kFrameSamples}}));
  EXPECT_EQ(heard->end["reason"], "done");
  EXPECT_EQ(heard->end["frames"], heard->frames);
  EXPECT_EQ(heard->frames, (heard->samples.size() + dv::kFrameSamples - 1) / dv::kFrameSamples);
  EXPECT_EQ(heard->end["audio_ms"], heard->samples.size() * 1000 / dv::kRate);

  const Shape speech = shape_of(heard->samples);
  const Shape tone = shape_of(dv::tone(six_words, 80));
  EXPECT_GT(speech.seconds, 0.5);
  EXPECT_LT(speech.seconds, 6.0);
  // Words apart: the commas give pauses, the tone has none.
  EXPECT_GE(speech.gaps, 3U) << "seconds " << speech.seconds;
  EXPECT_EQ(tone.gaps, 0U);
  // Voiced and unvoiced sounds cross zero at very different rates; the tone always at one.
  EXPECT_GT(speech.crossing_variation, 0.3);
  EXPECT_LT(tone.crossing_variation, 0.05);
  // Speech spreads its power over many frequencies; the tone holds nearly all of it in one band.
  EXPECT_LT(speech.peak_share, 0.2);
  EXPECT_GT(tone.peak_share, 0.5);

  // The audio is the text's, not a fixed clip: a word is short, a long sentence long (the
  // model's durations vary a little from run to run; these differ several times over).
  auto word = say(cloud->ws_base_url(), "Yes.", 8);
  ASSERT_TRUE(word) << word.error();
  auto longer = say(cloud->ws_base_url(), "Meet me at the north gate after the second round of the match, and bring the map.", 9);
  ASSERT_TRUE(longer) << longer.error();
  EXPECT_EQ(word->end["reason"], "done");
  EXPECT_EQ(longer->end["reason"], "done");
  EXPECT_GT(static_cast<double>(longer->samples.size()), 2.5 * static_cast<double>(word->samples.size()));

  // One line per sentence: its length, the audio's and the time it took (never the text).
  const auto spoken = lines->with("voice: ");
  ASSERT_EQ(spoken.size(), 3U);
  EXPECT_THAT(spoken[0], HasSubstr("voice: 33 characters, " + std::to_string(heard->samples.size() * 1000 / dv::kRate) +
                                   " ms of audio in "));
  EXPECT_THAT(spoken[0], HasSubstr("real-time factor"));
  EXPECT_THAT(spoken[0], ::testing::Not(HasSubstr("three")));
}

// ---- folders that cannot load ----

// A protobuf length-delimited field.
std::string field(int number, const std::string& bytes) {
  std::string out(1, static_cast<char>((number << 3) | 2));
  for (std::size_t n = bytes.size();; n >>= 7) {
    out += static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0));
    if (n <= 0x7F) break;
  }
  return out + bytes;
}

// A model file with the given metadata entries and no graph: enough for the checks before the library.
std::string onnx_with(const std::vector<std::pair<std::string, std::string>>& metadata) {
  std::string out = "\x08\x08";  // ir_version 8
  for (const auto& [k, v] : metadata) out += field(14, field(1, k) + field(2, v));
  return out;
}

const std::vector<std::pair<std::string, std::string>> kPiperMetadata = {
    {"model_type", "vits"}, {"comment", "piper"},  {"language", "English"}, {"voice", "en-us"},
    {"has_espeak", "1"},    {"n_speakers", "1"},   {"sample_rate", "22050"}};
const std::string kTokens = "_ 0\n^ 1\n$ 2\n3\na 14\n";

TEST(VoiceModelTest, AFolderThatCannotLoadStopsTheStart) {
  struct Case {
    const char* name;
    std::optional<std::string> model;   // model.onnx, none when empty
    std::optional<std::string> tokens;  // tokens.txt
    bool espeak = true;                 // the real espeak-ng data folder, or a missing one
    const char* message;
  };
  auto without = [](std::string key) {
    auto m = kPiperMetadata;
    std::erase_if(m, [&](const auto& e) { return e.first == key; });
    return m;
  };
  const Case cases[] = {
      {"an empty folder", std::nullopt, kTokens, true, "model.onnx is missing"},
      {"no tokens", onnx_with(kPiperMetadata), std::nullopt, true, "tokens.txt is missing"},
      {"not an ONNX file", std::string("not a model at all"), kTokens, true, "model.onnx is not an ONNX model"},
      {"a Piper voice not converted", onnx_with({}), kTokens, true, "has no \"sample_rate\" in its metadata"},
      {"no speaker count", onnx_with(without("n_speakers")), kTokens, true, "has no \"n_speakers\" in its metadata"},
      {"another kind of VITS model", onnx_with([] { auto m = kPiperMetadata; m[1].second = "coqui"; return m; }()), kTokens,
       true, "is not marked as a Piper voice"},
      {"tokens without Piper's start", onnx_with(kPiperMetadata), std::string("_ 0\n$ 2\n"), true, "has no \"^\""},
      {"tokens with a long symbol", onnx_with(kPiperMetadata), std::string("_ 0\n^ 1\n$ 2\naɪ 5\n"), true,
       "line 4: the symbol is not one character"},
      {"no espeak-ng data", onnx_with(kPiperMetadata), kTokens, false, "espeak-ng data folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = TempDir::create("kavrel-voice-");
    ASSERT_TRUE(dir) << dir.error();
    if (c.model) std::ofstream(dir->path() / "model.onnx", std::ios::binary) << *c.model;
    if (c.tokens) std::ofstream(dir->path() / "tokens.txt", std::ios::binary) << *c.tokens;
    ServerOptions options;
    options.voice_model.emplace().model_dir = dir->path();
    if (!c.espeak) options.voice_model->espeak_data = dir->path() / "espeak-ng-data";
    auto server = Server::start(options);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().code, ServerErrc::voice_model_invalid);
    EXPECT_THAT(server.error().message(), HasSubstr("cannot load the voice model: "));
    EXPECT_THAT(server.error().message(), HasSubstr(c.message));
  }
}

TEST(VoiceModelTest, TheProgramRefusesAFolderWithoutTheModel) {
  auto dir = TempDir::create("kavrel-voice-");
  ASSERT_TRUE(dir) << dir.error();
  auto run = run_devcloud({"--port", "0", "--voice-model", dir->path().string()});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 1) << run->output;
  EXPECT_THAT(run->output, HasSubstr("[DEVCLOUD] cannot load the voice model: " + (dir->path() / "model.onnx").string() +
                                     " is missing"));
  EXPECT_THAT(run->output, ::testing::Not(HasSubstr("listening on")));
}

}  // namespace
}  // namespace kavrel::devcloud::testing
