#pragma once
// The screen chat preset of a game: the file "preset.json" that a content pack
// of kind screen_chat installs at <packs folder>/screen_chat/<game>/. It says
// where the game shows its text (regions as fractions of the window or the
// display), how to prepare screen images (upscale, invert), how the game
// writes its chat rows, and a few handling switches.
//
// The document, a UTF-8 JSON object of at most 2 MiB:
//   "schema"         1 (required)
//   "game"           the game id of the pack (required)
//   "preprocessing"  {"upscale": number in [1, 4], "invert": bool}, both optional
//   "regions"        up to 64 of {"mode": "chat"|"screen", "aspect": "4:3"|"16:10"|"16:9"|"21:9"|
//                    "32:9"|"other"|"any" (default "any"), "space": "window"|"monitor" (default
//                    "window"), "x", "y", "w", "h" (fractions; w, h >= 0.01; x + w, y + h <= 1.0001),
//                    "window_modes": up to 3 of "windowed"|"borderless"|"fullscreen", "label"}
//   "chat"           {"channel_tags", "status_tags", "location_marks", "system": string lists,
//                    "require_anchor": bool}, each optional
//   "handling"       up to 64 keys matching [a-z][a-z0-9_]*, each a string, number, bool or a
//                    list of up to 64 of those
// Other keys are ignored; a key given twice, null, a value of another type and text after the
// object make the file unusable, as does a preset that configures nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavrel::resources::packs {

inline constexpr std::size_t kMaxPresetBytes = std::size_t{2} << 20;
inline constexpr std::size_t kMaxPresetRegions = 64;
inline constexpr std::size_t kMaxHandlingKeys = 64;
inline constexpr std::size_t kMaxHandlingList = 64;

struct PresetRegion {
  std::uint8_t mode = 0;    // 0 "chat", 1 "screen"
  std::uint8_t aspect = 6;  // 0 "4:3", 1 "16:10", 2 "16:9", 3 "21:9", 4 "32:9", 5 "other", 6 "any"
  std::uint8_t space = 0;   // 0 "window", 1 "monitor"
  double x = 0, y = 0, w = 0, h = 0;
  std::vector<std::uint8_t> window_modes;  // 0 "windowed", 1 "borderless", 2 "fullscreen"; empty: all
  std::string label;
};

struct PresetChatSection {
  std::vector<std::string> channel_tags;
  std::vector<std::string> status_tags;
  std::vector<std::string> location_marks;
  std::vector<std::string> system;
  bool require_anchor = false;
};

using HandlingScalar = std::variant<bool, double, std::string>;
using HandlingValue = std::variant<HandlingScalar, std::vector<HandlingScalar>>;

struct ScreenPresetDocument {
  std::string game;
  std::vector<PresetRegion> regions;
  bool has_preprocessing = false;
  std::optional<double> upscale;  // in [1, 4]
  bool invert = false;
  std::optional<PresetChatSection> chat;
  // The handling object, keys in byte order; absent when the file has none.
  std::optional<std::vector<std::pair<std::string, HandlingValue>>> handling;
};

// <root>/screen_chat/<game>/preset.json for a game id of 1 to 64 characters, the first a lower-case
// ASCII letter or digit, the others lower-case letters, digits or '_', other than "_common".
std::optional<std::filesystem::path> screen_preset_path(const std::filesystem::path& root, std::string_view game);

// The document of a preset text, or the reason it is not usable.
std::variant<ScreenPresetDocument, std::string> parse_screen_preset(std::string_view text, std::string_view game);

// Reads the game's preset file; nothing when there is none or it is not usable (then logged as
// "[PACKS] Screen chat preset not usable; reading without one" with the game and the reason).
std::optional<ScreenPresetDocument> read_screen_preset(const std::filesystem::path& root, std::string_view game);

// 0 when "handling"."mode" is the string "chat", 1 when it is "screen", 2 otherwise.
std::uint8_t preset_handling_mode(const ScreenPresetDocument& document);

}  // namespace kavrel::resources::packs
