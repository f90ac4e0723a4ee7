#pragma once
// The dictionaries built into the engine, held scrambled with the sealed
// keystream (payload only, no header) and opened when asked for.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::hotword::builtin_store {

inline constexpr std::array<std::string_view, 5> kNames = {
    "base_gaming.yaml", "delta_force.yaml", "overwatch.yaml", "league_of_legends.yaml",
    "fast_conformer_languages.yaml"};

// The opened text of the built-in document of that file name; none for another
// name or a block that does not open to UTF-8.
std::optional<std::string> text_for_name(std::string_view file_name);

// Whether `path` is answered from the store: `use_builtin` set, the path's parent
// equal to `dir` component by component, and its file name one of the five.
bool answers(const std::filesystem::path& path, const std::filesystem::path& dir, bool use_builtin);

// The built-in text for the path when the store answers it and the block opens.
std::optional<std::string> text_for_path(const std::filesystem::path& path, const std::filesystem::path& dir,
                                         bool use_builtin);

}  // namespace kavrel::hotword::builtin_store
