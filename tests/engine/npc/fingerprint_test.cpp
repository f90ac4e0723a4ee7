/*
 * Tests reading of KFP fingerprint files, the path from audio through spectral peaks to landmark
 * hashes, the spectral features, and clip matching. The file tests build bytes with KfpFile, write
 * them to a temporary directory and read them back through read_db; the other tests call the
 * stages directly on generated audio or hand-written peaks. Expected values rest on 16 kHz audio
 * in 1024-sample frames that step by 512 samples, so a frame step is 32 ms and a bin is 15.625 Hz
 * wide. The matching tests take their database from the landmark code itself, so the hash layout
 * is pinned by the pairing test alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "engine/npc/fingerprint_db.h"
#include "engine/npc/spectral.h"
#include "tests/engine/npc/npc_audio.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::npc {
namespace {

using kavrel::testing::TempDir;
using test::KfpFile;

class FingerprintFileTest : public ::testing::Test {
 protected:
  // dir_ stays empty until this succeeds. read dereferences it without a check, which holds
  // because GoogleTest does not run a test body after a fatal failure in SetUp.
  void SetUp() override {
    auto dir = TempDir::create("kavrel-npc-kfp-");
    ASSERT_TRUE(dir) << dir.error();
    dir_.emplace(std::move(*dir));
  }
  // Calls share one path, so a test reads its files one after another, not side by side. The error
  // is returned rather than asserted, which lets the refusal test look at its kind and message.
  std::expected<FingerprintDb, FingerprintDbError> read(const std::string& bytes) const {
    const auto file = dir_->path() / "en.kfp";
    kavrel::testing::write_file(file, bytes);
    return fingerprint::read_db(file);
  }
  std::optional<TempDir> dir_;
};

// The rows cover a repeated hash (9), a name without rows ("b") and frames out of order. Clip "a"
// must get its duration from the largest frame, not the last: (100 + 2) * 32 = 3264 ms. With no
// rows the same sum gives 2 * 32 = 64 ms.
KfpFile two_clips() {
  KfpFile f;
  f.n = 3;
  f.m = 2;
  f.names = "a\nb";
  f.hashes = {5, 9, 9};
  f.clips = {0, 0, 0};
  f.frames = {100, 3, 40};
  return f;
}

TEST_F(FingerprintFileTest, WellFormedFilesRead) {
  auto empty = read(KfpFile{}.bytes());
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(empty->size(), 0U);
  EXPECT_TRUE(empty->names.empty());
  EXPECT_FALSE(empty->best_match(test::clip(16000, 1)));
  // The vote threshold is 0 here, and an empty database must still not turn zero votes into a
  // span.
  EXPECT_TRUE(empty->find_spans(test::clip(16000, 1), 0, 4).empty());

  auto db = read(two_clips().bytes() + "trailing bytes are ignored");
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(db->hashes, (std::vector<std::uint32_t>{5, 9, 9}));
  EXPECT_EQ(db->clip_ids, (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(db->frames, (std::vector<std::uint16_t>{100, 3, 40}));
  EXPECT_EQ(db->names, (std::vector<std::string>{"a", "b"}));
  // Clip "a" ends with its anchor frame 100; "b" has no entry.
  EXPECT_EQ(db->durations_ms, (std::vector<std::uint32_t>{3264, 64}));

  // A line feed separates names and does not end them, so this text holds three names, the last
  // one empty. The same text with m = 2 is refused in the next test.
  KfpFile trailing_lf;
  trailing_lf.m = 3;
  trailing_lf.names = "a\nb\n";
  auto three = read(trailing_lf.bytes());
  ASSERT_TRUE(three) << three.error().message;
  EXPECT_EQ(three->names, (std::vector<std::string>{"a", "b", ""}));
}

TEST_F(FingerprintFileTest, BadFilesAreRefused) {
  using Kind = FingerprintDbError::Kind;
  struct Case {
    const char* name;
    std::string bytes;
    Kind kind;
    std::string message;  // empty: any text
  };
  // Applies one change to an otherwise valid file, so that a refusal can only come from that
  // change.
  auto with = [](auto change) {
    KfpFile f = two_clips();
    change(f);
    return f.bytes();
  };
  // The 57 bytes are a 24-byte header (magic 4, version 4, n 8, m 4, name length 4), 3 bytes of
  // names, then 12 of hashes, 12 of clip indexes and 6 of frames. A cut at 10 falls inside n, and
  // a cut at 26 leaves two of the three name bytes.
  const std::string whole = two_clips().bytes();
  // The lone 0xC3 starts a two-byte UTF-8 sequence that never finishes, while the name count stays
  // right. Clip index 2 is the first one out of range for two names. With n = 4 the rows need 40
  // bytes and only 30 are there. The absurd count would overflow a 64-bit size if multiplied by
  // the 10 bytes of a row, yet has to end as a plain end of file.
  const Case cases[] = {
      {"magic", with([](KfpFile& f) { f.magic = "KFP2"; }), Kind::invalid_data, "bad KFP magic"},
      {"version 2", with([](KfpFile& f) { f.version = 2; }), Kind::invalid_data, "unsupported KFP version"},
      {"names not UTF-8", with([](KfpFile& f) { f.names = "a\n\xC3"; }), Kind::invalid_data, "bad KFP names"},
      {"final line feed makes a third name", with([](KfpFile& f) { f.names = "a\nb\n"; }), Kind::invalid_data,
       "KFP name count mismatch"},
      {"clip index beyond the names", with([](KfpFile& f) { f.clips = {0, 2, 0}; }), Kind::invalid_data,
       "KFP clip index out of range"},
      {"cut inside the anchor frames", whole.substr(0, whole.size() - 1), Kind::end_of_file, ""},
      {"cut inside the header", whole.substr(0, 10), Kind::end_of_file, ""},
      {"more rows claimed than held", with([](KfpFile& f) { f.n = 4; }), Kind::end_of_file, ""},
      {"absurd row count", with([](KfpFile& f) { f.n = std::numeric_limits<std::uint64_t>::max() / 2; }),
       Kind::end_of_file, ""},
      {"name block longer than the file", whole.substr(0, 26), Kind::end_of_file, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read(c.bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind) << got.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message, c.message);
    }
  }
  auto missing = fingerprint::read_db(dir_->path() / "none.kfp");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::open);
}

// Peaks in pairing order: bin and frame.
std::vector<SpectralPeak> peaks_at(std::initializer_list<std::pair<int, int>> bin_frame) {
  std::vector<SpectralPeak> out;
  for (const auto& [bin, frame] : bin_frame) {
    // The magnitude is 0 throughout because pairing depends only on bin, frame and list order.
    out.push_back({0.0F, static_cast<std::uint16_t>(bin), static_cast<std::uint16_t>(frame)});
  }
  return out;
}

// Spelled out with plain arithmetic as a check on the packed form: hash_of(10, 30, 1) is 10 * 4096
// + 83 * 32 + 1 = 43617. It is valid for bin deltas of -63 to 63 and frame deltas up to 31; beyond
// that the fields would run into each other.
std::uint32_t hash_of(int b1, int b2, int dt) { return static_cast<std::uint32_t>(b1 * 4096 + (b2 - b1 + 63) * 32 + dt); }

TEST(LandmarkPairs, PairingRules) {
  struct Case {
    const char* name;
    std::vector<SpectralPeak> peaks;
    std::vector<Landmark> want;
  };
  // In the last case bin 164 is 64 away from 100 and is passed over without ending the scan, so 37
  // (-63) and 163 (+63) still pair with 100. A gap of 32 frames does end the scan, since later
  // peaks can only be further away.
  const Case cases[] = {
      {"same frame never pairs", peaks_at({{10, 0}, {20, 0}, {30, 1}}),
       {{hash_of(10, 30, 1), 0}, {hash_of(20, 30, 1), 0}}},
      {"32 frames on ends the scan", peaks_at({{10, 0}, {10, 32}, {10, 33}}), {{hash_of(10, 10, 1), 32}}},
      {"31 frames on still pairs", peaks_at({{10, 0}, {12, 31}}), {{hash_of(10, 12, 31), 0}}},
      {"more than 63 bins away is skipped", peaks_at({{100, 0}, {164, 1}, {37, 2}, {163, 3}}),
       {{hash_of(100, 37, 2), 0}, {hash_of(100, 163, 3), 0}, {hash_of(164, 163, 2), 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fingerprint::pair_peaks(c.peaks), c.want);
  }

  // An anchor with six qualifying targets pairs with the first five only.
  const auto many = fingerprint::pair_peaks(peaks_at({{5, 0}, {6, 1}, {7, 2}, {8, 3}, {9, 4}, {10, 5}, {11, 6}}));
  // Seven peaks leave the anchors 6, 5, 4, 3, 2, 1 and 0 later targets. The limit of five cuts
  // only the first, which gives 20 landmarks.
  ASSERT_EQ(many.size(), 5U + 5U + 4U + 3U + 2U + 1U);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(many[k], (Landmark{hash_of(5, 6 + k, 1 + k), 0}));
  EXPECT_EQ(many[5].anchor_frame, 1);

  // Bins pack into bits 12 upwards, bin delta + 63 into 5..11, frame delta into 0..4.
  const auto top = fingerprint::pair_peaks(peaks_at({{512, 0}, {449, 31}}));
  ASSERT_EQ(top.size(), 1U);
  // Uses the highest bin, the lowest delta (449 - 512 + 63 = 0) and the longest frame gap, so the
  // three fields meet their limits together and the hash still fits in 22 bits.
  EXPECT_EQ(top[0].hash, (512U << 12) | (0U << 5) | 31U);
  EXPECT_LT(top[0].hash, 1U << 22);
}

// The neighbourhood rule written out point by point.
std::vector<SpectralPeak> brute_force_maxima(const std::vector<float>& spec, int frames) {
  // Points are visited by frame and then by bin. The comparison with local_maxima is element by
  // element, so this order is part of what is tested.
  std::vector<SpectralPeak> out;
  for (int t = 0; t < frames; ++t) {
    for (int b = 0; b < 513; ++b) {
      const float v = spec[static_cast<std::size_t>(t * 513 + b)];
      if (std::isnan(v)) continue;
      bool peak = true;
      for (int u = std::max(0, t - 3); u <= std::min(frames - 1, t + 3) && peak; ++u) {
        for (int c = std::max(0, b - 7); c <= std::min(512, b + 7); ++c) {
          const float w = spec[static_cast<std::size_t>(u * 513 + c)];
          // Only a strictly larger neighbour rules a point out, so equal neighbours are all peaks.
          // A NaN neighbour is ignored, just as a NaN point is never a peak itself.
          if (!std::isnan(w) && w > v) {
            peak = false;
            break;
          }
        }
      }
      if (peak) out.push_back({v, static_cast<std::uint16_t>(b), static_cast<std::uint16_t>(t)});
    }
  }
  return out;
}

TEST(SpectralPeaks, NeighbourhoodMaximaMatchTheRule) {
  std::mt19937 rng(33);
  std::uniform_int_distribution<int> level(0, 5);  // few levels: many ties
  // One and two frames are shorter than the reach of three frames to either side, so the window is
  // clipped at both ends of the spectrogram.
  for (const int frames : {1, 2, 7, 20}) {
    SCOPED_TRACE(frames);
    std::vector<float> spec(static_cast<std::size_t>(frames) * 513);
    for (float& v : spec) v = static_cast<float>(level(rng));
    // 513 is not a multiple of 37, so the NaN points fall on different bins from frame to frame.
    for (std::size_t i = 0; i < spec.size(); i += 37) spec[i] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(fingerprint::local_maxima(spec, static_cast<std::size_t>(frames)), brute_force_maxima(spec, frames));
  }
}

TEST(SpectralPeaks, ShortAndSilentAudio) {
  // 1023 samples are one short of a single frame, the longest input that must give no result.
  EXPECT_TRUE(fingerprint::landmarks(std::vector<float>(1023, 0.1F)).empty());
  EXPECT_FALSE(features::extract(std::vector<float>(1023, 0.1F)));
  EXPECT_FALSE(features::mean_power_spectrum(std::vector<float>(1023, 0.1F)));

  // Silence: every point ties, so the first B points in frame and bin order are kept.
  const auto one_frame = fingerprint::peaks(std::vector<float>(1024, 0.0F));
  // One frame of audio keeps 10 peaks and one second keeps 30, so the number kept does not simply
  // scale with length.
  ASSERT_EQ(one_frame.size(), 10U);
  for (std::size_t i = 0; i < one_frame.size(); ++i) {
    EXPECT_EQ(one_frame[i].frame, 0);
    EXPECT_EQ(one_frame[i].bin, i);
  }
  const auto second = fingerprint::peaks(std::vector<float>(16000, 0.0F));
  ASSERT_EQ(second.size(), 30U);
  EXPECT_EQ(second.back().frame, 0);
  EXPECT_EQ(second.back().bin, 29);

  const auto f = features::extract(std::vector<float>(1600, 0.0F));
  ASSERT_TRUE(f);
  EXPECT_FLOAT_EQ(f->crest_db, 0.0F);
  EXPECT_FLOAT_EQ(f->mod_depth, 0.0F);
  // Silence has no upper edge to its spectrum, and the expected cutoff is then half the sample
  // rate.
  EXPECT_FLOAT_EQ(f->cutoff_hz, 8000.0F);
}

TEST(SpectralPeaks, PeaksFollowTheTone) {
  // A 1 kHz tone (bin 64) peaks in bin 64 in every frame, and frames ascend.
  const auto list = fingerprint::peaks(test::sine(16000, 1000.0));
  // Without this check an empty list would pass the loop below unnoticed.
  ASSERT_FALSE(list.empty());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].bin, 64) << i;
    if (i > 0) {
      EXPECT_LE(list[i - 1].frame, list[i].frame);
    }
  }
}

TEST(SpectralFeatures, CrestModulationAndCutoff) {
  // A sine: crest of sqrt(2), steady level, cutoff just above its frequency.
  const auto tone = features::extract(test::sine(16000, 1000.0));
  ASSERT_TRUE(tone);
  // The peak of a sine is sqrt(2) times its RMS, and 20 * log10(sqrt(2)) is 3.0103 dB.
  EXPECT_NEAR(tone->crest_db, 3.0103F, 0.01F);
  EXPECT_NEAR(tone->mod_depth, 0.0F, 1e-3F);
  EXPECT_GE(tone->cutoff_hz, 1000.0F);
  EXPECT_LE(tone->cutoff_hz, 1100.0F);

  // Two 50 ms blocks at levels 0.1 and 0.3 (the last 400 samples are ignored): sigma/mu = 0.5.
  std::vector<float> steps(2000);
  // Flipping the sign at each sample keeps the magnitude constant, so the RMS of the two blocks is
  // exactly 0.1 and 0.3. Their mean is 0.2 and their deviation 0.1. Counting the 0.9 tail would
  // change the ratio.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const float level = i < 800 ? 0.1F : (i < 1600 ? 0.3F : 0.9F);
    steps[i] = (i % 2 == 0) ? level : -level;
  }
  const auto stepped = features::extract(steps);
  ASSERT_TRUE(stepped);
  EXPECT_NEAR(stepped->mod_depth, 0.5F, 1e-4F);
  // Below 1600 samples there is no modulation.
  const auto short_steps = features::extract(std::span<const float>(steps).first(1599));
  // 1599 samples hold only one whole block of 800, and one level cannot vary.
  ASSERT_TRUE(short_steps);
  EXPECT_FLOAT_EQ(short_steps->mod_depth, 0.0F);

  // Only the last 30 s count: a loud click before them changes nothing.
  std::vector<float> long_line(480000 + 16000, 0.0F);
  const auto tail = test::sine(480000, 440.0);
  std::copy(tail.begin(), tail.end(), long_line.begin() + 16000);
  long_line[0] = 1.0F;
  const auto long_features = features::extract(long_line);
  const auto tail_features = features::extract(tail);
  ASSERT_TRUE(long_features && tail_features);
  // Exact equality works because both calls should analyse the same 480000 samples.
  EXPECT_EQ(*long_features, *tail_features);
}

TEST(FingerprintMatch, FindsTheClipAndWhereItStarts) {
  const auto a = test::clip(48000, 11);
  const auto b = test::clip(48000, 22);
  const FingerprintDb db = test::db_of({a, b}, {"line_a", "line_b"});

  const auto on_b = db.best_match(b);
  ASSERT_TRUE(on_b);
  EXPECT_EQ(on_b->clip, 1U);
  EXPECT_EQ(on_b->offset_ms, 0);
  EXPECT_GT(on_b->votes, 20U);
  EXPECT_EQ(on_b->duration_ms, db.durations_ms[1]);

  // The line starts 10 frames into clip a: the clip began 320 ms before it.
  const auto late = db.best_match(std::span<const float>(a).subspan(10 * 512));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->clip, 0U);
  // 10 * 512 samples are 5120, or 320 ms at 16 kHz. The offset is negative when the clip began
  // before the audio did.
  EXPECT_EQ(late->offset_ms, -320);
  const auto spans = db.find_spans(std::span<const float>(a).subspan(10 * 512), 5, 4);
  ASSERT_FALSE(spans.empty());
  EXPECT_EQ(spans[0].start_ms, 0U);
  // The span start is clamped to 0 rather than going negative, while the end still moves forward
  // by the missing 320 ms.
  EXPECT_EQ(spans[0].end_ms, db.durations_ms[0] - 320);

  // Clip b right after clip a: two spans, sorted by start
  // (94 frames on, so its landmarks fall on the same frames as in the database).
  std::vector<float> line(16000 * 7, 0.0F);
  // Clip a takes 48000 samples, and 94 * 512 = 48128 is the first frame boundary after it. Off a
  // boundary, the frames of clip b would cover different samples than in the database, and its
  // hashes could differ.
  std::copy(a.begin(), a.end(), line.begin());
  std::copy(b.begin(), b.end(), line.begin() + 94 * 512);
  const auto both = db.find_spans(line, 10, 4);
  ASSERT_EQ(both.size(), 2U);
  EXPECT_EQ(both[0].start_ms, 0U);
  EXPECT_EQ(both[1].start_ms, 94U * 32U);
  // One pass finds only the stronger clip.
  EXPECT_EQ(db.find_spans(line, 10, 1).size(), 1U);
  // A database without the line's hashes ends the search even at 0 votes.
  FingerprintDb unrelated = test::db_of({test::clip(16000, 99)}, {"other"});
  // A hash of 1 would need first bin 0 and a bin delta of -63, which would put the second bin
  // below 0.
  unrelated.hashes.assign(unrelated.hashes.size(), 1);  // no landmark hashes to 1
  EXPECT_TRUE(unrelated.find_spans(a, 0, 4).empty());
}

}  // namespace
}  // namespace kavrel::npc
