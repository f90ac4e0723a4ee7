#include "engine/models/integrity.h"

#include <algorithm>
#include <system_error>

#include "core/fs/read_file.h"
#include "core/json/record.h"
#include "core/text/utf8.h"

namespace kj = kavrel::json;
namespace ki = kavrel::models::integrity;

template <>
struct kj::Describe<ki::FileRecord> {
  using T = ki::FileRecord;
  static constexpr std::string_view name = "FileRecord";
  static constexpr auto fields = std::tuple{field("path", &T::path), field("size", &T::size),
                                            field("sha256", &T::sha256)};
};
KAVREL_JSON_DEFINE(ki::FileRecord);

template <>
struct kj::Describe<ki::IntegrityRecord> {
  using T = ki::IntegrityRecord;
  static constexpr std::string_view name = "IntegrityRecord";
  static constexpr auto fields =
      std::tuple{field("schema_version", &T::schema_version), field("resource_id", &T::resource_id),
                 field("version", &T::version), field("recorded_at", &T::recorded_at), field("files", &T::files)};
};
KAVREL_JSON_DEFINE(ki::IntegrityRecord);

namespace kavrel::models::integrity {
namespace {

namespace stdfs = std::filesystem;

std::string shown(const stdfs::path& path) { return text::lossy_utf8(path.native()); }

// A recorded path must name a file inside the folder.
bool stays_inside(const stdfs::path& relative) {
  if (relative.empty() || relative.has_root_path()) {
    return false;
  }
  return std::ranges::none_of(relative, [](const stdfs::path& part) { return part == ".."; });
}

}  // namespace

std::expected<std::optional<IntegrityRecord>, IntegrityError> read_sidecar(const stdfs::path& folder) {
  const stdfs::path file = folder / kSidecarName;
  auto bytes = kavrel::fs::read_file(file, kMaxSidecarBytes);
  if (!bytes) {
    if (bytes.error().code == kavrel::fs::FsErrc::not_found) {
      return std::optional<IntegrityRecord>{};
    }
    return std::unexpected(IntegrityError{bytes.error().message()});
  }
  auto record = json::from_text<IntegrityRecord>(*bytes);
  if (!record) {
    return std::unexpected(IntegrityError{record.error().text()});
  }
  for (const auto& f : record->files) {
    if (!stays_inside(stdfs::path{f.path})) {
      return std::unexpected(IntegrityError{"recorded path leaves the folder: " + f.path});
    }
  }
  return std::optional<IntegrityRecord>{std::move(*record)};
}

std::expected<void, IntegrityError> verify_sizes(const IntegrityRecord& record, const stdfs::path& folder) {
  for (const auto& f : record.files) {
    const stdfs::path path = folder / f.path;
    std::error_code ec;
    const auto size = stdfs::file_size(path, ec);
    if (ec == std::errc::no_such_file_or_directory) {
      return std::unexpected(IntegrityError{"file missing: " + shown(path)});
    }
    if (ec) {
      return std::unexpected(IntegrityError{"io error at " + shown(path) + ": " + ec.message()});
    }
    if (size != f.size) {
      return std::unexpected(IntegrityError{"size mismatch for " + shown(path) + ": recorded " +
                                            std::to_string(f.size) + " but on disk " + std::to_string(size)});
    }
  }
  return {};
}

}  // namespace kavrel::models::integrity
