#include "client/config/settings_manager.h"

#include <mutex>
#include <system_error>
#include <utility>

#include "client/config/api_endpoint.h"
#include "client/config/files.h"
#include "client/config/write_back.h"
#include "core/fs/atomic_write.h"
#include "core/fs/private_dir.h"
#include "core/fs/read_file.h"
#include "core/text/utf8.h"

namespace kavrel::config {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kMaxConfigBytes = std::size_t{16} << 20;

std::string io_text(const fs::FsError& e) {
  return e.sys_errno != 0 ? std::generic_category().message(e.sys_errno) : e.message();
}

}  // namespace

SettingsManager::SettingsManager() {
  const stdfs::path dir = data_dir().value_or(stdfs::path("kavrel"));
  (void)fs::create_dirs_private(dir);
  path_ = dir / "config.json";
}

SettingsManager::SettingsManager(stdfs::path file) : path_(std::move(file)) {}

std::expected<Config, SettingsError> SettingsManager::load() const {
  // The defaults need the endpoint selection, whose first run reads
  // api_override.json under the same lock: make that happen before taking it.
  (void)endpoints::get_or_init();
  std::lock_guard lock(settings_files_lock());
  return load_locked();
}

std::expected<void, SettingsError> SettingsManager::save(const Config& config) const {
  std::lock_guard lock(settings_files_lock());
  return save_locked(config);
}

std::expected<Config, SettingsError> SettingsManager::update(const std::function<void(Config&)>& change) const {
  (void)endpoints::get_or_init();  // see load()
  std::lock_guard lock(settings_files_lock());
  auto loaded = load_locked();
  if (!loaded) {
    // An unreadable file that could not be moved aside is still in the way: a save
    // would replace it with the defaults, so nothing is written over it.
    std::error_code ec;
    if (!loaded.error().kept_aside && stdfs::exists(stdfs::symlink_status(path_, ec)))
      return std::unexpected(loaded.error());
    loaded = Config::defaults();
  }
  Config config = std::move(*loaded);
  change(config);
  if (auto saved = save_locked(config); !saved) return std::unexpected(saved.error());
  return config;
}

std::expected<Config, SettingsError> SettingsManager::load_locked() const {
  std::error_code ec;
  // Missing (or not reachable): the default document, and nothing is written.
  if (const auto st = stdfs::status(path_, ec); ec || !stdfs::exists(st)) return Config::defaults();

  auto text = fs::read_file(path_, kMaxConfigBytes);
  if (!text) {
    SettingsError err{SettingsError::Kind::Io, io_text(text.error())};
    if (text.error().code == fs::FsErrc::not_found) return Config::defaults();  // gone meanwhile
    err.kept_aside = keep_aside(path_, err.message);  // only a regular file is moved
    return std::unexpected(std::move(err));
  }
  if (text::find_invalid_utf8(*text) != std::string_view::npos) {
    SettingsError err{SettingsError::Kind::Io, "stream did not contain valid UTF-8"};
    err.kept_aside = keep_aside(path_, err.message);
    return std::unexpected(std::move(err));
  }
  auto parsed = parse_config(*text);
  if (!parsed) {
    SettingsError err{SettingsError::Kind::Json, std::move(parsed.error().message)};
    err.kept_aside = keep_aside(path_, err.message);
    return std::unexpected(std::move(err));
  }
  return std::move(*parsed);
}

std::expected<void, SettingsError> SettingsManager::save_locked(const Config& config) const {
  auto text = write_config(config);
  if (!text) return std::unexpected(SettingsError{SettingsError::Kind::Json, std::move(text.error())});
  if (auto written = fs::write_json_atomic(path_, *text); !written) {
    return std::unexpected(SettingsError{SettingsError::Kind::Io, io_text(written.error())});
  }
  write_back::written();
  return {};
}

}  // namespace kavrel::config
