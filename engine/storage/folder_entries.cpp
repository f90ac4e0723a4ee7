/*
 * Searches one folder, without descending into subfolders, for an entry by its name. The find
 * functions differ only in the test they hand to first_entry_matching, which stops at the first
 * hit. When several names pass, the listing order of the file system decides, so a caller cannot
 * count on getting a particular one.
 */
#include "engine/storage/folder_entries.h"

#include <system_error>

namespace kavrel::storage {
namespace {

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> first_entry_matching(const std::filesystem::path& folder,
                                                          const std::function<bool(std::string_view name)>& test) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (test(name)) return it->path();
  }
  return std::nullopt;
}

std::optional<std::string_view> name_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  // The last dot decides: "model.fp16.onnx" gives "onnx", so find_onnx accepts half-precision
  // files too. A trailing dot, as in "model.", gives an extension that is present but empty.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::filesystem::path> find_onnx(const std::filesystem::path& folder) {
  return first_entry_matching(folder, [](std::string_view name) { return name_extension(name) == "onnx"; });
}

std::optional<std::filesystem::path> find_fp16_onnx(const std::filesystem::path& folder) {
  return first_entry_matching(folder,
                              [](std::string_view name) { return name.size() > 9 && name.ends_with(".fp16.onnx"); });
}

std::optional<std::filesystem::path> find_library(const std::filesystem::path& folder) {
  return first_entry_matching(folder, [](std::string_view name) {
    auto ext = name_extension(name);
    // `ext` is tested first because a name without an extension leaves nothing to dereference.
    return ext && (equals_ascii_nocase(*ext, "exe") || equals_ascii_nocase(*ext, "dll"));
  });
}

}  // namespace kavrel::storage
