/*
 * Loads and replaces a folder's pack state, giving an empty state instead of an error when the
 * file cannot be used.
 */
#include "client/secure_packs/pack_state.h"

#include "client/config/files.h"
#include "core/fs/read_file.h"

namespace kavrel::client::secure_packs {

namespace {
// 8 MiB, or 8388608 bytes, passed to read_file as its size limit.
constexpr std::size_t kMaxFileBytes = std::size_t{8} << 20;
}  // namespace

ops::records::PackState read_pack_state(const std::filesystem::path& folder) {
  const auto file = folder / kStateFileName;
  auto text = fs::read_file(file, kMaxFileBytes);
  if (!text) {
    if (text.error().code != fs::FsErrc::not_found) (void)config::keep_aside(file, "not a readable file");
    return {};
  }
  auto state = json::from_text<ops::records::PackState>(*text);
  if (!state) {
    (void)config::keep_aside(file, state.error().text());
    return {};
  }
  // Moved explicitly, because a value inside an expected would otherwise be copied on return.
  return std::move(*state);
}

std::expected<void, std::string> write_pack_state(const std::filesystem::path& folder,
                                                  const ops::records::PackState& state) {
  const std::string text = ops::records::pack_state_file_text(state);
  // Empty text stands for a failed encoding; returning here leaves the existing file untouched.
  if (text.empty()) return std::unexpected(std::string("the pack state holds text that is not UTF-8"));
  if (auto written = config::write_settings_file(folder, kStateFileName, text); !written)
    return std::unexpected(written.error().message());
  return {};
}

}  // namespace kavrel::client::secure_packs
