#pragma once
// Why a voice-profile bundle (metadata.json with its NPC records and
// embeddings.bin) could not be read, checked or built, with the text each
// reason is shown with. The loaders report it as "Failed to load profile
// bundle: " followed by that text.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

namespace kavrel::npc {

namespace profile_error {
struct FileNotFound {
  std::filesystem::path path;
};
struct Io {
  std::filesystem::path path;
  std::string error;
};
struct InvalidMagic {
  std::array<std::uint8_t, 4> expected{};
  std::array<std::uint8_t, 4> found{};
};
struct UnsupportedVersion {
  std::uint16_t version = 0;
  std::uint16_t highest = 0;
};
struct InvalidEmbeddingDimension {
  std::uint16_t dimension = 0;
};
struct FileSizeMismatch {
  std::uint64_t expected = 0;
  std::uint64_t actual = 0;
};
struct Json {
  std::filesystem::path path;
  std::string error;
};
struct MissingField {
  std::string name;
};
struct EmbeddingIndexOutOfBounds {
  std::string npc;
  std::uint32_t index = 0;
  std::uint32_t highest = 0;
};
struct EmbeddingDimensionMismatch {
  std::uint16_t metadata = 0;
  std::uint16_t file = 0;
};
struct NpcCountMismatch {
  std::uint64_t metadata = 0;
  std::uint64_t file = 0;
};
struct DuplicateNpcId {
  std::string id;
};
struct InvalidIdFormat {
  std::string id;
  std::string reason;
};
struct GameNotInRegistry {
  std::string game;
};
struct GameProfileFolderMissing {
  std::filesystem::path path;
};
struct BuildDimensionMismatch {
  std::uint16_t expected = 0;
  std::uint64_t received = 0;
};
struct EmptyProfile {};
}  // namespace profile_error

struct VoiceProfileError {
  std::variant<profile_error::FileNotFound, profile_error::Io, profile_error::InvalidMagic,
               profile_error::UnsupportedVersion, profile_error::InvalidEmbeddingDimension,
               profile_error::FileSizeMismatch, profile_error::Json, profile_error::MissingField,
               profile_error::EmbeddingIndexOutOfBounds, profile_error::EmbeddingDimensionMismatch,
               profile_error::NpcCountMismatch, profile_error::DuplicateNpcId, profile_error::InvalidIdFormat,
               profile_error::GameNotInRegistry, profile_error::GameProfileFolderMissing,
               profile_error::BuildDimensionMismatch, profile_error::EmptyProfile>
      reason;

  // The reason's text, e.g. "Invalid magic number: expected [75, 86, 80, 66], found [0, 0, 0, 0]".
  std::string text() const;
  // "Failed to load profile bundle: " and the text.
  std::string load_failure() const;
};

}  // namespace kavrel::npc
