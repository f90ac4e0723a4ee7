#pragma once
// Finding a file in a folder by its name: the first entry, in the order the
// file system lists them, that passes a test. Entries that cannot be read are
// skipped; a folder that cannot be read has no entry.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace kavrel::storage {

// The full path of the first entry of `folder` whose file name passes `test`.
std::optional<std::filesystem::path> first_entry_matching(const std::filesystem::path& folder,
                                                          const std::function<bool(std::string_view name)>& test);

// The extension of a file name: the part after its last "."; none for a name without
// a ".", for a name whose only "." is its first character, and for "..".
std::optional<std::string_view> name_extension(std::string_view name);

// A recognizer model: extension exactly "onnx".
std::optional<std::filesystem::path> find_onnx(const std::filesystem::path& folder);
// A half-precision recognizer model: longer than nine bytes and ending in ".fp16.onnx".
std::optional<std::filesystem::path> find_fp16_onnx(const std::filesystem::path& folder);
// A runtime program or library: extension "exe" or "dll" in any ASCII case.
std::optional<std::filesystem::path> find_library(const std::filesystem::path& folder);

}  // namespace kavrel::storage
