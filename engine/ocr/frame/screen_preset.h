#pragma once
// Screen presets: a game's description of where it shows its text and how to
// read it, from the "preset.json" of its screen_chat content pack. The store
// loads a game's preset, keeps it while the file's modification time and size
// stay the same, compiles its chat section into a chat grammar and picks the
// rectangle of a region for a given window.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/screen_rect.h"
#include "engine/ocr/chat/chat_grammar.h"
#include "engine/resources/screen_chat_pack.h"

namespace kavrel::ocr {

using resources::packs::PresetRegion;
using resources::packs::ScreenPresetDocument;

enum class PresetMode : std::uint8_t { Chat, Screen };

// The three handling switches; none when the file leaves one unset.
struct HandlingFlags {
  std::optional<PresetMode> mode;
  std::optional<bool> drop_notices;
  std::optional<bool> translate_names;
};

// Immutable once built; shared by reference counting.
struct ScreenPreset {
  std::string game;
  std::vector<PresetRegion> regions;
  std::vector<std::pair<std::string, resources::packs::HandlingValue>> handling;
  SharedChatGrammar grammar;  // null when the preset has no usable chat section
  float upscale = 1.0F;       // in [1, 2]
  bool invert = false;
  std::optional<PresetMode> mode;
  std::optional<bool> drop_notices;
  std::optional<bool> translate_names;

  static ScreenPreset from_file(const ScreenPresetDocument& document);
};

using SharedScreenPreset = std::shared_ptr<const ScreenPreset>;

// The state of a preset file when it was looked at.
struct PresetStamp {
  enum class Kind : std::uint8_t { Missing, NoTime, Time };
  Kind kind = Kind::Missing;
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const PresetStamp&) const = default;
};

class ScreenPresets {
 public:
  // `root`: the packs data folder; none when the engine has none.
  explicit ScreenPresets(std::optional<std::filesystem::path> root) : root_(std::move(root)) {}

  // The game's preset, read again only when its file's modification time or size changed; none
  // for an invalid id, a missing file or an unusable one. The file is parsed under the store's
  // lock (at most 2 MiB).
  SharedScreenPreset load(std::string_view game);

 private:
  struct Entry {
    PresetStamp stamp;
    std::uint64_t size = 0;
    SharedScreenPreset preset;
  };
  std::optional<std::filesystem::path> root_;
  std::mutex m_;
  std::map<std::string, Entry, std::less<>> entries_;
};

namespace screen_preset {

// Window modes of a target window.
inline constexpr std::uint8_t kWindowed = 0, kBorderless = 1, kFullscreen = 2, kUnknownWindowMode = 3;
// Region modes.
inline constexpr std::uint8_t kChatArea = 0, kScreenArea = 1;
// Aspect buckets, as in PresetRegion::aspect.
inline constexpr std::uint8_t kAspectOther = 5, kAspectAny = 6;

HandlingFlags handling_flags(const ScreenPresetDocument& document);

// The chat profile of the document's chat section: schema 1, the document's game, its lists and
// require_anchor. None without a chat section.
std::optional<ChatProfile> preset_chat_profile(const ScreenPresetDocument& document);

// The aspect bucket of a window of that size (0 to 4, or kAspectOther); the height must not be 0.
std::uint8_t aspect_bucket(std::uint32_t width, std::uint32_t height);

// The rectangle of the best region of `mode` for the window, or none.
std::optional<records::ScreenRect> pick_region(const std::vector<PresetRegion>& regions, std::uint8_t mode,
                                               const records::ScreenRect& window, std::uint8_t window_mode,
                                               const records::ScreenRect& display);

}  // namespace screen_preset
}  // namespace kavrel::ocr
