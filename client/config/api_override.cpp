/*
 * Stores, reads and removes the developer's choice of API environment in one small JSON file. Each
 * operation has a form that takes the folder and does the work under settings_files_lock(), and a
 * form that resolves the data folder and forwards to it. Reading treats every problem as "no
 * override", so the endpoint selection can move on, while writing reports the step that failed.
 */
#include "client/config/api_override.h"

#include <cstdint>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/fs/private_dir.h"
#include "core/fs/read_file.h"
#include "core/json/record.h"
#include "core/log/log.h"

namespace kavrel::config::detail {
// The file's shape as parsed. read() uses only the environment word; the schema version is not
// compared with anything.
struct OverrideFile {
  std::uint32_t schema_version = 1;
  std::string environment;
};
}  // namespace kavrel::config::detail

KAVREL_JSON_DECLARE(kavrel::config::detail::OverrideFile);

template <>
struct kavrel::json::Describe<kavrel::config::detail::OverrideFile> {
  using T = kavrel::config::detail::OverrideFile;
  static constexpr std::string_view name = "OverrideFile";
  static constexpr auto fields =
      std::tuple{field("schema_version", &T::schema_version), field("environment", &T::environment)};
};
KAVREL_JSON_DEFINE(kavrel::config::detail::OverrideFile);

namespace kavrel::config::api_override {
namespace {

constexpr std::string_view kOverrideFile = "api_override.json";
constexpr std::size_t kMaxOverrideBytes = 64 * 1024;

}  // namespace

std::optional<Environment> read(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kOverrideFile;
  // Held until return, so the text that failed to parse and the file that keep_aside() moves are
  // the same one.
  std::lock_guard lock(settings_files_lock());
  auto text = fs::read_file(path, kMaxOverrideBytes);
  if (!text) return std::nullopt;
  auto parsed = json::from_text<detail::OverrideFile>(*text);
  if (!parsed) {
    log::warn("api_override.json: failed to parse, ignoring path={} error={}", path.string(), parsed.error().text());
    keep_aside(path, parsed.error().text());
    return std::nullopt;
  }
  const Environment env = environment_from_str(parsed->environment);
  // Custom stands for an unknown word here. Unlike a file that does not parse, such a file stays
  // where it is and is only logged. "PROD" is accepted, because the words are matched without
  // regard to ASCII case.
  if (env != Environment::Custom) return env;
  log::warn("api_override.json: unknown environment value, ignoring path={} value={}", path.string(),
            parsed->environment);
  return std::nullopt;
}

std::optional<Environment> read() {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  return read(*dir);
}

std::expected<void, StepError> write(const std::filesystem::path& dir, Environment env) {
  std::lock_guard lock(settings_files_lock());
  if (auto made = fs::create_dirs_private(dir); !made) {
    return std::unexpected(StepError{"creating data dir", made.error().message()});
  }
  // Refused because read() would take a stored "custom" for an unknown word and ignore it.
  if (env == Environment::Custom) {
    return std::unexpected(StepError{"Custom environments cannot be persisted via the override toggle", ""});
  }
  nlohmann::ordered_json doc;
  doc["schema_version"] = 1;
  // The lower-case word is one that environment_from_str() maps back to the same value.
  doc["environment"] = environment_text(env);
  if (auto written = write_settings_file(dir, kOverrideFile, doc.dump(2)); !written) {
    return std::unexpected(written.error());
  }
  log::info("api override persisted: {} path={}", environment_name(env), (dir / kOverrideFile).string());
  return {};
}

std::expected<void, StepError> write(Environment env) {
  auto dir = data_dir();
  if (!dir) return std::unexpected(StepError{"resolving data dir", "no home folder"});
  return write(*dir, env);
}

std::expected<void, StepError> clear(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kOverrideFile;
  std::lock_guard lock(settings_files_lock());
  std::error_code ec;
  // remove() returns false both for a missing file and for a failure; only the error code tells
  // them apart. A missing file leaves it clear, which the check below counts as success.
  if (std::filesystem::remove(path, ec)) {
    log::info("api override cleared path={}", path.string());
    return {};
  }
  if (!ec || ec == std::errc::no_such_file_or_directory) return {};
  return std::unexpected(StepError{"removing override file", ec.message()});
}

std::expected<void, StepError> clear() {
  auto dir = data_dir();
  // Without a data folder there is nothing to delete, so this succeeds where write() has to fail.
  if (!dir) return {};
  return clear(*dir);
}

}  // namespace kavrel::config::api_override
