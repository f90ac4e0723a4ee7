#pragma once
// A game's NPC fingerprint database: landmark hashes of the game's recorded
// character lines (clips), read from a little-endian "KFP1" file into memory
// once, then shared read-only. Matching votes for (clip, time offset) pairs
// over the entries whose hash equals a landmark of the live line.
//
// File: "KFP1", u32 version (1), u64 entry count N, u32 name count M, u32 name
// block length L, L bytes of UTF-8 names joined by line feeds, then N u32
// hashes (sorted), N u32 clip indexes and N u16 anchor frames.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/npc/spectral.h"

namespace kavrel::npc {

struct FingerprintDbError {
  enum class Kind : std::uint8_t { open, read, end_of_file, invalid_data };
  Kind kind = Kind::invalid_data;
  // invalid_data: "bad KFP magic", "unsupported KFP version", "bad KFP names",
  // "KFP name count mismatch", "KFP clip index out of range"; the others: the
  // I/O layer's text.
  std::string message;
  bool operator==(const FingerprintDbError&) const = default;
};

// The best clip for a line.
struct FingerprintMatch {
  std::uint32_t clip = 0;        // index into the names
  std::uint32_t votes = 0;
  std::int32_t offset_ms = 0;    // the clip's start within the line; negative when before it
  std::uint32_t duration_ms = 0; // the clip's duration; 0 for an index without one
  bool operator==(const FingerprintMatch&) const = default;
};

// A part of a line covered by a matched clip; start_ms < end_ms.
struct NpcSpan {
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  bool operator==(const NpcSpan&) const = default;
  auto operator<=>(const NpcSpan&) const = default;
};

struct FingerprintDb {
  std::vector<std::uint32_t> hashes;  // non-decreasing
  std::vector<std::uint32_t> clip_ids;
  std::vector<std::uint16_t> frames;
  std::vector<std::string> names;
  std::vector<std::uint32_t> durations_ms;  // per name: 32 x (largest anchor frame) + 64

  std::size_t size() const noexcept { return hashes.size(); }

  // Fills durations_ms from the entries (one per name).
  void compute_durations();

  // The clip with the most votes over the landmarks of `samples`; none when
  // no landmark hash is in the database.
  std::optional<FingerprintMatch> best_match(std::span<const float> samples) const;
  // The same vote over landmarks already computed.
  std::optional<FingerprintMatch> best_match(std::span<const Landmark> landmarks) const;

  // Up to `max_passes` clips of at least `min_votes` votes, each found after
  // the spans before it were silenced, sorted by start then end (may overlap).
  std::vector<NpcSpan> find_spans(std::span<const float> samples, std::uint32_t min_votes,
                                  std::uint32_t max_passes) const;
};

namespace fingerprint {

// Reads one database file. Nothing partial is returned: a bad header, a file
// cut short, or counts the file cannot hold fail before anything large is
// allocated.
std::expected<FingerprintDb, FingerprintDbError> read_db(const std::filesystem::path& path);

}  // namespace fingerprint

}  // namespace kavrel::npc
