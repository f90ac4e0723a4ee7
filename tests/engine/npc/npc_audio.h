#pragma once
// Audio and fingerprint databases made up for the NPC filter's tests.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/npc/fingerprint_db.h"
#include "engine/npc/spectral.h"

namespace kavrel::npc::test {

// A "character line": a sequence of 64 ms chords of three random tones between
// 200 Hz and 6 kHz, different for every seed.
inline std::vector<float> clip(std::size_t samples, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> hz(200.0, 6000.0);
  std::vector<float> out(samples);
  double f[3] = {};
  for (std::size_t i = 0; i < samples; ++i) {
    if (i % 1024 == 0) {
      for (double& x : f) x = hz(rng);
    }
    double v = 0.0;
    for (const double x : f) v += std::sin(2.0 * std::numbers::pi * x * static_cast<double>(i) / 16000.0);
    out[i] = static_cast<float>(0.2 * v);
  }
  return out;
}

inline std::vector<float> sine(std::size_t samples, double hz, float amplitude = 0.5F) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0));
  }
  return out;
}

// A database of the given clips (entry = a landmark of the clip), sorted by hash.
inline FingerprintDb db_of(const std::vector<std::vector<float>>& clips, const std::vector<std::string>& names) {
  struct Entry {
    std::uint32_t hash, clip;
    std::uint16_t frame;
  };
  std::vector<Entry> entries;
  for (std::size_t c = 0; c < clips.size(); ++c) {
    for (const Landmark& mark : fingerprint::landmarks(clips[c])) {
      entries.push_back({mark.hash, static_cast<std::uint32_t>(c), mark.anchor_frame});
    }
  }
  std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
  FingerprintDb db;
  for (const Entry& e : entries) {
    db.hashes.push_back(e.hash);
    db.clip_ids.push_back(e.clip);
    db.frames.push_back(e.frame);
  }
  db.names = names;
  db.compute_durations();
  return db;
}

// The bytes of a database file.
struct KfpFile {
  std::string magic = "KFP1";
  std::uint32_t version = 1;
  std::uint64_t n = 0;
  std::uint32_t m = 0;
  std::string names;
  std::vector<std::uint32_t> hashes, clips;
  std::vector<std::uint16_t> frames;

  template <class T>
  static void put(std::string& out, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  std::string bytes() const {
    std::string out = magic;
    put(out, version);
    put(out, n);
    put(out, m);
    put(out, static_cast<std::uint32_t>(names.size()));
    out += names;
    for (const auto h : hashes) put(out, h);
    for (const auto c : clips) put(out, c);
    for (const auto f : frames) put(out, f);
    return out;
  }
};

// The file bytes of a database holding one name per clip ("a\nb" for two).
inline std::string kfp_bytes(const FingerprintDb& db, std::string names, std::uint32_t clips) {
  KfpFile file;
  file.n = db.hashes.size();
  file.m = clips;
  file.names = std::move(names);
  file.hashes = db.hashes;
  file.clips = db.clip_ids;
  file.frames = db.frames;
  return file.bytes();
}

}  // namespace kavrel::npc::test
