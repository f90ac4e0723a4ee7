/*
 * Renders a profile error as readable text: text() visits the reason with Text, which has one
 * overload per alternative and fills the sentence from that alternative's fields, and
 * load_failure() puts the loaders' prefix in front.
 */
#include "engine/npc/voice_profile_error.h"

#include <string_view>

#include <fmt/format.h>

namespace kavrel::npc {
namespace {

namespace pe = profile_error;

// fmt prints std::uint8_t as a number, not a character, so the bytes 75, 86, 80, 66 read "[75, 86,
// 80, 66]".
std::string magic(const std::array<std::uint8_t, 4>& bytes) {
  return fmt::format("[{}, {}, {}, {}]", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// std::visit requires a match for each alternative of the variant, so a reason added to
// VoiceProfileError does not compile until it has an overload here.
struct Text {
  std::string operator()(const pe::FileNotFound& e) const { return "File not found: " + e.path.string(); }
  std::string operator()(const pe::Io& e) const { return "I/O error for " + e.path.string() + ": " + e.error; }
  std::string operator()(const pe::InvalidMagic& e) const {
    return "Invalid magic number: expected " + magic(e.expected) + ", found " + magic(e.found);
  }
  std::string operator()(const pe::UnsupportedVersion& e) const {
    return fmt::format("Unsupported version: {}, max supported: {}", e.version, e.highest);
  }
  // The permitted sizes are fixed words in the message and do not come from the error, so a change
  // to the set has to be repeated here.
  std::string operator()(const pe::InvalidEmbeddingDimension& e) const {
    return fmt::format("Invalid embedding dimension: {} (must be 128, 192, 256, or 512)", e.dimension);
  }
  std::string operator()(const pe::FileSizeMismatch& e) const {
    return fmt::format("File size mismatch: expected {} bytes, actual {} bytes", e.expected, e.actual);
  }
  std::string operator()(const pe::Json& e) const { return "JSON error in " + e.path.string() + ": " + e.error; }
  std::string operator()(const pe::MissingField& e) const { return "Missing required field: " + e.name; }
  std::string operator()(const pe::EmbeddingIndexOutOfBounds& e) const {
    return fmt::format("Embedding index out of bounds for NPC '{}': index {}, max {}", e.npc, e.index, e.highest);
  }
  std::string operator()(const pe::EmbeddingDimensionMismatch& e) const {
    return fmt::format("Embedding dimension mismatch: metadata says {}, file has {}", e.metadata, e.file);
  }
  std::string operator()(const pe::NpcCountMismatch& e) const {
    return fmt::format("NPC count mismatch: metadata has {}, file has {}", e.metadata, e.file);
  }
  std::string operator()(const pe::DuplicateNpcId& e) const { return "Duplicate NPC ID: " + e.id; }
  std::string operator()(const pe::InvalidIdFormat& e) const {
    return "Invalid ID format '" + e.id + "': " + e.reason;
  }
  std::string operator()(const pe::GameNotInRegistry& e) const { return "Game not found in registry: " + e.game; }
  std::string operator()(const pe::GameProfileFolderMissing& e) const {
    return "Game profile directory not found: " + e.path.string();
  }
  // Starts like the EmbeddingDimensionMismatch text; "during build" is what tells a vector of the
  // wrong width from a disagreement between metadata and file.
  std::string operator()(const pe::BuildDimensionMismatch& e) const {
    return fmt::format("Embedding dimension mismatch during build: expected {}, got {}", e.expected, e.received);
  }
  std::string operator()(const pe::EmptyProfile&) const { return "Cannot build empty profile: no NPCs added"; }
};

}  // namespace

// A default-constructed error holds the first alternative, FileNotFound with an empty path, and so
// reads "File not found: ".
std::string VoiceProfileError::text() const { return std::visit(Text{}, reason); }

std::string VoiceProfileError::load_failure() const { return "Failed to load profile bundle: " + text(); }

}  // namespace kavrel::npc
