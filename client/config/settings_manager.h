#pragma once
// The owner of config.json: resolves its path, loads it (a missing file is
// the default document) and saves the whole document.
//
// Loads and saves of this process are serialised, saves replace the file
// atomically, and a file that cannot be read or parsed is moved aside
// ("config.json.corrupt-<time>") and logged, so that no later save silently
// overwrites it with defaults. The load still reports the error.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "client/config/settings.h"

namespace kavrel::config {

struct SettingsError {
  enum class Kind { Io, Json };
  Kind kind = Kind::Io;
  std::string message;  // the I/O error's or the JSON reader's text
  std::optional<std::filesystem::path> kept_aside = std::nullopt;  // where the unreadable file was moved, when it was
};

class SettingsManager {
 public:
  // config.json in the data folder ("./kavrel" without a home folder); creates
  // the folder when it can and ignores a failure.
  SettingsManager();
  // The settings file at `file` (tests, tools). Creates nothing.
  explicit SettingsManager(std::filesystem::path file);

  const std::filesystem::path& path() const noexcept { return path_; }

  std::expected<Config, SettingsError> load() const;
  std::expected<void, SettingsError> save(const Config& config) const;

  // One read-change-write cycle under the settings lock: loads (the default
  // document when the file was unreadable and has been kept aside), lets
  // `change` edit it, saves the result. An unreadable file that could not be
  // kept aside stays as it is and its error is returned; nothing is saved.
  std::expected<Config, SettingsError> update(const std::function<void(Config&)>& change) const;

 private:
  std::expected<Config, SettingsError> load_locked() const;
  std::expected<void, SettingsError> save_locked(const Config& config) const;

  std::filesystem::path path_;
};

}  // namespace kavrel::config
