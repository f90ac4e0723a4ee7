/*
 * Exercises the golden validation from WAV bytes to exit code: a recording is read into mono
 * samples, a recognizer decodes it, and one JSON line reports the memory growth, the time and the
 * text. ScriptedGolden replaces the recognizers and records what it was given, while
 * ScriptedStream tests the chunk loop by itself. GoldenRun joins these with the shared fixture and
 * a queue of memory readings. A test changes its fields after construction and before run(), which
 * uses the readings up.
 */
#include "engine/inference/helper_process/golden_validation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>

#include "tests/engine/inference/helper_process/helper_fixture.h"

namespace kavrel::inference::helper_process {
namespace {

namespace fs = std::filesystem;
using test::HelperFixture;

// A WAV file of 16-bit (or 32-bit float) samples, interleaved.
std::string wav_bytes(std::uint16_t channels, std::uint32_t rate, const std::vector<std::int16_t>& samples) {
  std::string b;
  // Shifting writes the lowest byte first, as WAV requires, whatever the byte order of the host.
  auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i))); };
  auto u16 = [&](std::uint16_t v) { b.push_back(static_cast<char>(v)); b.push_back(static_cast<char>(v >> 8)); };
  // Counts the samples of all channels together, two bytes each.
  const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
  b += "RIFF";
  u32(36 + data);
  b += "WAVEfmt ";
  u32(16);
  // Format code 1 is plain PCM. It sits at byte 20, and other helpers overwrite it by position, so
  // nothing may be inserted ahead of it.
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  b += "LIST";  // a chunk the reader skips
  u32(3);
  b += "abc";
  b.push_back('\0');  // pad byte of the odd-sized chunk
  b += "data";
  u32(data);
  for (auto s : samples) u16(static_cast<std::uint16_t>(s));
  return b;
}

// Reuses the 16-bit writer by copying each float's four bytes into two 16-bit slots. That keeps
// the data size right, and only the header fields that describe a sample need changing.
std::string float_wav(const std::vector<float>& samples) {
  std::vector<std::int16_t> raw(samples.size() * 2);
  std::memcpy(raw.data(), samples.data(), samples.size() * 4);
  std::string b = wav_bytes(1, 16000, raw);
  b[20] = 3;   // format: float
  b[34] = 32;  // bits
  b[32] = 4;   // block align
  return b;
}

TEST(ReadWav, AveragesChannelsAndScalesByBitDepth) {
  HelperFixture f;
  const fs::path stereo = f.tmp.path() / "stereo.wav";
  // Three stereo frames: 16384 and -16384 average to 0, twice 32767 stays just under 1, and -32768
  // with 0 averages to -16384, which is -0.5 after dividing by 32768.
  HelperFixture::touch(stereo, wav_bytes(2, 22050, {16384, -16384, 32767, 32767, -32768, 0}));
  auto audio = read_wav(stereo);
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_EQ(audio->sample_rate, 22050);
  ASSERT_EQ(audio->samples.size(), 3U);  // frames, not interleaved samples
  EXPECT_FLOAT_EQ(audio->samples[0], 0.0F);
  EXPECT_NEAR(audio->samples[1], 32767.0 / 32768.0, 1e-6);
  EXPECT_FLOAT_EQ(audio->samples[2], -0.5F);

  const fs::path floats = f.tmp.path() / "float.wav";
  HelperFixture::touch(floats, float_wav({0.25F, -1.0F}));
  audio = read_wav(floats);
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_EQ(audio->samples, (std::vector<float>{0.25F, -1.0F}));
}

TEST(ReadWav, RefusesWhatIsNoUsableWave) {
  HelperFixture f;
  std::string no_data = wav_bytes(1, 16000, {});
  // With no samples the last eight bytes are the "data" tag and its size, so cutting them leaves a
  // header with no data chunk.
  no_data.resize(no_data.size() - 8);
  std::string zero_rate = wav_bytes(1, 0, {1, 2});
  std::string adpcm = wav_bytes(1, 16000, {1, 2});
  // Format code 2 is ADPCM, a compressed form, while the rest of the header stays valid.
  adpcm[20] = 2;
  const std::pair<const char*, std::string> cases[] = {
      {"text", "hello"}, {"no data chunk", no_data}, {"zero rate", zero_rate}, {"compressed", adpcm}};
  for (const auto& [label, bytes] : cases) {
    const fs::path file = f.tmp.path() / "bad.wav";
    HelperFixture::touch(file, bytes);
    EXPECT_FALSE(read_wav(file)) << label;
  }
  EXPECT_FALSE(read_wav(f.tmp.path() / "missing.wav"));
}

// The whole word has to match: "stream" is not taken as short for "streaming".
TEST(GoldenKindParse, StreamingAndFcIgnoreCaseEverythingElseIsOffline) {
  const std::pair<const char*, GoldenKind> cases[] = {{"streaming", GoldenKind::streaming},
                                                      {"Streaming", GoldenKind::streaming},
                                                      {"FC", GoldenKind::fast_conformer},
                                                      {"stream", GoldenKind::offline},
                                                      {"offline", GoldenKind::offline},
                                                      {"", GoldenKind::offline}};
  for (const auto& [text, kind] : cases) EXPECT_EQ(parse_golden_kind(text), kind) << text;
}

// A streaming stream that becomes ready once per accepted chunk and records chunk sizes.
class ScriptedStream final : public StreamingDecoder {
 public:
  std::vector<std::size_t> chunks;
  int decodes = 0;
  bool finished = false, was_reset = false;
  // Chunks accepted but not yet decoded. ready() and decode() work from this count, so a caller
  // that stops decoding early leaves text out.
  int pending = 0;
  void reset() override { was_reset = true; }
  void accept(std::int32_t, std::span<const float> chunk) override {
    chunks.push_back(chunk.size());
    ++pending;
  }
  bool ready() override { return pending > 0; }
  void decode() override {
    --pending;
    ++decodes;
  }
  void input_finished() override {
    finished = true;
    // Adds work without a chunk, so the decoder must be drained once more after the input is
    // finished.
    pending += 2;  // the tail
  }
  std::string text() override { return "decoded " + std::to_string(decodes); }
};

TEST(StreamingDecode, FeedsTenthOfASecondChunksThenFinishes) {
  ScriptedStream stream;
  // 4805 samples are three tenths of a second at 16000 Hz and 5 more. The short rest must be fed
  // as it is: 4 chunks and 2 tail steps give 6 decodes.
  std::vector<float> samples(16000 / 10 * 3 + 5);
  EXPECT_EQ(decode_streaming_sample(stream, 16000, samples), "decoded 6");
  EXPECT_TRUE(stream.was_reset);
  EXPECT_TRUE(stream.finished);
  EXPECT_EQ(stream.chunks, (std::vector<std::size_t>{1600, 1600, 1600, 5}));
  // A tenth of 9 in whole numbers is 0 samples per chunk, which could never use up the input, so
  // such a rate is refused.
  EXPECT_THROW(decode_streaming_sample(stream, 9, samples), std::invalid_argument);
}

class ScriptedGolden final : public GoldenRecognizers {
 public:
  std::optional<std::string> fail;
  std::string text = "hello world";
  std::vector<GoldenKind> kinds;
  GoldenModel model;
  std::size_t samples = 0;
  std::expected<std::unique_ptr<GoldenRecognizer>, std::string> build(GoldenKind kind, const GoldenModel& m) override {
    // Recorded before the failure check, so a test can see the request even when the build fails.
    kinds.push_back(kind);
    model = m;
    if (fail) return std::unexpected(*fail);
    struct R final : GoldenRecognizer {
      // A plain pointer back to the script, which must outlive the recognizer. GoldenRun ensures
      // this by holding the shared pointer.
      ScriptedGolden* owner;
      explicit R(ScriptedGolden* o) : owner(o) {}
      std::string decode(std::int32_t, std::span<const float> s) override {
        owner->samples = s.size();
        return owner->text;
      }
    };
    return std::make_unique<R>(this);
  }
};

struct GoldenRun {
  HelperFixture f;
  std::shared_ptr<ScriptedGolden> golden = std::make_shared<ScriptedGolden>();
  // The readings before and after the decode. They differ by 300 MiB and 5 bytes, and the report
  // must say 300.
  std::vector<std::uint64_t> vram{1ULL << 30, (1ULL << 30) + (300ULL << 20) + 5};
  std::vector<std::string> args;
  GoldenRun() {
    f.context.golden = golden;
    // Each call takes the next reading, and an empty queue acts as a machine without a GPU. The
    // lambda holds this, so a GoldenRun must stay where it was built and not be copied or moved.
    f.context.gpu_memory = [this]() -> std::optional<runtime::GpuMemory> {
      if (vram.empty()) return std::nullopt;
      const auto used = vram.front();
      vram.erase(vram.begin());
      return runtime::GpuMemory{8ULL << 30, 0, used};
    };
    const fs::path dir = f.content / "asr" / "model";
    const fs::path wav = f.tmp.path() / "speech.wav";
    HelperFixture::touch(wav, wav_bytes(2, 16000, {100, 300, 100, 300}));
    // The order is kind, encoder, decoder, joiner, tokens, recording. Tests change entries by
    // position: 0 is the kind, 3 the joiner and 5 the recording.
    args = {"streaming", (dir / "encoder.onnx").string(), (dir / "decoder.onnx").string(),
            (dir / "joiner.onnx").string(), (dir / "tokens.txt").string(), wav.string()};
  }
  std::int32_t run() { return golden_validate(args, f.context); }
};

TEST(GoldenValidate, DecodesAndReportsMemoryDeltaAndTime) {
  GoldenRun g;
  // The optional seventh argument is accepted and has no effect on the outcome, even though the
  // decoded text differs from it.
  g.args.push_back("expected text, unused");
  EXPECT_EQ(g.run(), 0);
  EXPECT_EQ(g.f.err.str(), "");
  const std::string out = g.f.out.str();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  auto line = nlohmann::json::parse(out);
  EXPECT_EQ(line["delta_vram_mib"], 300);
  EXPECT_TRUE(line["decode_ms"].is_number_unsigned());
  EXPECT_EQ(line["text"], "hello world");
  // The parsed object cannot show the order in which the keys were written, so the raw text is
  // checked as well.
  EXPECT_EQ(out.rfind("{\"delta_vram_mib\":300,\"decode_ms\":", 0), 0U) << out;
  EXPECT_EQ(g.golden->kinds, std::vector<GoldenKind>{GoldenKind::streaming});
  EXPECT_EQ(g.golden->model.provider, "directml");
  EXPECT_EQ(g.golden->model.decoding_method, "greedy_search");
  EXPECT_EQ(g.golden->samples, 2U);  // stereo frames averaged
}

// Code 2 means the input was refused before a recognizer was built: bad usage, a model outside the
// directories or an unreadable recording. Code 3 means the recognizer could not be built or gave
// only white space. A blank text still prints its result line, so output alone does not mean
// success.
TEST(GoldenValidate, OutcomesAndTheirExitCodes) {
  struct Case {
    const char* label;
    std::function<void(GoldenRun&)> change;
    std::int32_t code;
    std::string err;  // prefix of standard error; empty: nothing
    bool result_line;
  };
  const Case cases[] = {
      {"usage", [](GoldenRun& g) { g.args.resize(5); }, 2,
       "--gpu-golden-validate <token> <offline|streaming|fc> <encoder> <decoder> <joiner> <tokens> <wav> [expect]\n",
       false},
      {"model outside", [](GoldenRun& g) { g.args[3] = "/etc/joiner.onnx"; }, 2,
       "--gpu-golden-validate: refused: a model file is outside the engine's directories\n", false},
      {"recording outside is not checked", [](GoldenRun&) {}, 0, "", true},
      {"unreadable recording", [](GoldenRun& g) { g.args[5] = "/nonexistent.wav"; }, 2, "wav read failed: ", false},
      {"streaming ctor", [](GoldenRun& g) { g.golden->fail = "bad model"; }, 3,
       "streaming recognizer ctor failed: bad model\n", false},
      {"fc ctor", [](GoldenRun& g) { g.args[0] = "Fc"; g.golden->fail = "bad model"; }, 3,
       "fc recognizer ctor failed: bad model\n", false},
      {"offline ctor", [](GoldenRun& g) { g.args[0] = "stream"; g.golden->fail = "bad model"; }, 3,
       "recognizer ctor failed: bad model\n", false},
      {"blank text", [](GoldenRun& g) { g.golden->text = " \t\n"; }, 3, "", true},
      {"no GPU reading", [](GoldenRun& g) { g.vram.clear(); }, 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    GoldenRun g;
    c.change(g);
    EXPECT_EQ(g.run(), c.code);
    const std::string err = g.f.err.str();
    // Only the start is compared, because a failed WAV read adds its own details after the prefix.
    if (c.err.empty()) EXPECT_EQ(err, ""); else EXPECT_EQ(err.rfind(c.err, 0), 0U) << err;
    EXPECT_EQ(!g.f.out.str().empty(), c.result_line);
  }
  // Without memory readings the growth is reported as 0 and the run still counts as a success.
  GoldenRun none;
  none.vram.clear();
  none.run();
  EXPECT_EQ(nlohmann::json::parse(none.f.out.str())["delta_vram_mib"], 0);
}

TEST(GoldenValidate, ExecutableSiblingsAreFoundOnlyWhenPresent) {
  HelperFixture f;
  HelperFixture::touch(f.tmp.path() / "libthing.so");
  EXPECT_EQ(sibling_in(f.tmp.path(), "libthing.so"), f.tmp.path() / "libthing.so");
  EXPECT_FALSE(sibling_in(f.tmp.path(), "libother.so"));
  // An empty folder gives no result, and the name is not looked up relative to the current
  // directory.
  EXPECT_FALSE(sibling_in("", "libthing.so"));
  EXPECT_FALSE(exe_sibling("no-such-file-beside-the-test"));
}

}  // namespace
}  // namespace kavrel::inference::helper_process
