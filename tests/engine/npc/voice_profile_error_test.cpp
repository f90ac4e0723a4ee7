// The texts of the voice-profile bundle errors, one per reason, with the widest numbers each carries.

#include "engine/npc/voice_profile_error.h"

#include <gtest/gtest.h>

#include <limits>

namespace kavrel::npc {
namespace {

namespace pe = profile_error;

// Texts are compared whole, so any change of wording, spacing or number format has to be repeated
// here.
TEST(VoiceProfileError, EachReasonHasItsText) {
  // The inner braces build the reason and the outer ones the error that holds it. The numbers show
  // the widths that must survive formatting: 4294967295 is the largest 32-bit value, 4294967296 no
  // longer fits in 32 bits, and 18446744073709551615 is the largest 64-bit value. Magic bytes are
  // printed as decimal numbers, not as characters.
  const struct {
    VoiceProfileError error;
    const char* text;
  } cases[] = {
      {{pe::FileNotFound{"/packs/npc/metadata.json"}}, "File not found: /packs/npc/metadata.json"},
      {{pe::Io{"/packs/npc/embeddings.bin", "Permission denied"}},
       "I/O error for /packs/npc/embeddings.bin: Permission denied"},
      {{pe::InvalidMagic{{75, 86, 80, 255}, {0, 1, 2, 3}}},
       "Invalid magic number: expected [75, 86, 80, 255], found [0, 1, 2, 3]"},
      {{pe::UnsupportedVersion{65535, 1}}, "Unsupported version: 65535, max supported: 1"},
      {{pe::InvalidEmbeddingDimension{100}}, "Invalid embedding dimension: 100 (must be 128, 192, 256, or 512)"},
      {{pe::FileSizeMismatch{std::numeric_limits<std::uint64_t>::max(), 0}},
       "File size mismatch: expected 18446744073709551615 bytes, actual 0 bytes"},
      {{pe::Json{"metadata.json", "expected value at line 1 column 1"}},
       "JSON error in metadata.json: expected value at line 1 column 1"},
      {{pe::MissingField{"npcs"}}, "Missing required field: npcs"},
      {{pe::EmbeddingIndexOutOfBounds{"guard_captain", 4294967295U, 9}},
       "Embedding index out of bounds for NPC 'guard_captain': index 4294967295, max 9"},
      {{pe::EmbeddingDimensionMismatch{192, 256}}, "Embedding dimension mismatch: metadata says 192, file has 256"},
      {{pe::NpcCountMismatch{12, 11}}, "NPC count mismatch: metadata has 12, file has 11"},
      {{pe::DuplicateNpcId{"merchant"}}, "Duplicate NPC ID: merchant"},
      {{pe::InvalidIdFormat{"Bad Id", "only a-z, 0-9 and _"}}, "Invalid ID format 'Bad Id': only a-z, 0-9 and _"},
      {{pe::GameNotInRegistry{"no_such_game"}}, "Game not found in registry: no_such_game"},
      {{pe::GameProfileFolderMissing{"/packs/npc_profile/game"}},
       "Game profile directory not found: /packs/npc_profile/game"},
      {{pe::BuildDimensionMismatch{256, 4294967296ULL}},
       "Embedding dimension mismatch during build: expected 256, got 4294967296"},
      {{pe::EmptyProfile{}}, "Cannot build empty profile: no NPCs added"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
  // Ties the table to the variant of reasons: a reason added without a row here makes the sizes
  // differ and the test fail. This works only as long as each reason has exactly one row.
  EXPECT_EQ(std::size(cases), std::variant_size_v<decltype(VoiceProfileError::reason)>);
  // load_failure() puts its own prefix before the same text that text() gives, so one reason is
  // enough to check it.
  EXPECT_EQ(VoiceProfileError{pe::MissingField{"game_id"}}.load_failure(),
            "Failed to load profile bundle: Missing required field: game_id");
}

}  // namespace
}  // namespace kavrel::npc
