#include "client/updater/install_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "client/config/files.h"
#include "client/config/write_back.h"
#include "client/updater/channel.h"
#include "core/crypto/sha256.h"
#include "core/fs/atomic_write.h"
#include "core/fs/private_dir.h"
#include "core/fs/read_file.h"
#include "core/log/log.h"
#include "core/text/utc_time.h"
#include "core/text/uuid.h"
#include "platform/paths/paths.h"

namespace kavrel::client::install_id {

namespace {

// Far above any real record; a larger file is treated as unreadable.
constexpr std::size_t kMaxFileBytes = 1 << 20;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    KLOG_ERROR("install identity: the system's random source failed");
    std::abort();
  }
  return text::uuid_v4_text(b);
}

InstallRecord fresh_record() {
  InstallRecord r;
  r.install_id = new_uuid_v4();
  r.created_at = utc_now_text();
  return r;
}

// The last record read or written, by the file it belongs to (under record_lock()).
struct Held {
  std::filesystem::path file;
  InstallRecord record;
};
std::optional<Held>& held_slot() {
  static std::optional<Held> slot;
  return slot;
}
void remember(const std::filesystem::path& file, const InstallRecord& record) { held_slot() = Held{file, record}; }

std::expected<InstallRecord, InstallError> write_fresh(const std::filesystem::path& file) {
  InstallRecord r = fresh_record();
  if (auto ok = write(file, r); !ok) return std::unexpected(ok.error());
  return r;
}

}  // namespace

std::mutex& record_lock() {
  static std::mutex m;
  return m;
}

std::string utc_now_text() { return text::rfc3339_utc_now(); }

std::string hashed_id_for_network(std::string_view install_id, UpdateChannel channel) {
  std::string input(install_id);
  input += ':';
  input += updater::channel_text(channel);
  return crypto::sha256_hex(input);
}

std::string to_file_text(const InstallRecord& record) {
  auto compact = json::to_text(record);
  if (!compact) return {};
  return nlohmann::ordered_json::parse(*compact).dump(2) + "\n";
}

std::expected<InstallRecord, std::string> parse(std::string_view text) {
  auto r = json::from_text<InstallRecord>(text);
  if (!r) return std::unexpected(r.error().text());  // with the line and column
  return std::move(*r);
}

std::expected<std::filesystem::path, InstallError> default_data_dir() {
  auto paths = platform::resolve_paths(platform::PathEnv::from_process());
  if (!paths) return std::unexpected(InstallError{"could not determine OS local data directory", {}});
  return paths->updater_dir;
}

std::optional<InstallRecord> read(const std::filesystem::path& dir) {
  auto text = fs::read_file(dir / kFileName, kMaxFileBytes);
  if (!text) return std::nullopt;
  auto r = parse(*text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::expected<InstallRecord, InstallError> load_or_create(const std::filesystem::path& dir) {
  std::lock_guard lock(record_lock());
  return load_or_create_locked(dir);
}

std::expected<InstallRecord, InstallError> load_or_create_locked(const std::filesystem::path& dir) {
  // The folder holds the install identity and the update queues: this user's only
  // (a folder left open by an earlier version is closed).
  if (auto made = fs::ensure_private_dir(dir); !made)
    return std::unexpected(InstallError{"creating updater data dir at " + dir.string(), made.error().message()});
  std::error_code ec;
  const auto file = dir / kFileName;
  const auto st = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(st)) {
    if (auto kept = held(dir)) {
      KLOG_WARN("install.json was gone; written back from the record this run holds install_id_prefix={}",
                kept->install_id.substr(0, 8));
      if (auto ok = write(file, *kept); !ok) return std::unexpected(ok.error());
      return std::move(*kept);
    }
    auto r = write_fresh(file);
    if (r) KLOG_INFO("generated new install.json install_id_prefix={}", r->install_id.substr(0, 8));
    return r;
  }
  auto text = fs::read_file(file, kMaxFileBytes);
  if (!text) return std::unexpected(InstallError{"reading " + file.string(), text.error().message()});
  auto parsed = parse(*text);
  if (!parsed) {
    KLOG_WARN("install.json unreadable — regenerating (bucket will reset) err={} path={}", parsed.error(),
              file.string());
    // The old identity stays recoverable beside the new record; when it cannot be
    // moved, nothing is written over it (the caller stands by with a fresh identity).
    if (!config::keep_aside(file, parsed.error()))
      return std::unexpected(InstallError{"keeping the unreadable " + file.string() + " aside", {}});
    return write_fresh(file);
  }
  if (parsed->version == kSchemaVersion) {
    remember(file, *parsed);
    return std::move(*parsed);
  }
  KLOG_INFO("migrating install.json schema from={} to={}", parsed->version, kSchemaVersion);
  parsed->version = kSchemaVersion;
  if (auto ok = write(file, *parsed); !ok) return std::unexpected(ok.error());
  return std::move(*parsed);
}

std::expected<void, InstallError> write(const std::filesystem::path& file, const InstallRecord& record) {
  const std::string text = to_file_text(record);
  if (text.empty()) return std::unexpected(InstallError{"serializing install.json", {}});
  std::filesystem::path tmp = file;
  tmp.replace_extension("json.tmp");
  if (auto ok = fs::write_whole_file(tmp, text, true); !ok)
    return std::unexpected(InstallError{"writing " + tmp.string(), errno_text(ok.error())});
  int last = 0;
  for (int attempt = 1; attempt <= 8; ++attempt) {
    if (::rename(tmp.c_str(), file.c_str()) == 0) {
      remember(file, record);
      config::write_back::written();
      return {};
    }
    last = errno;
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
  }
  ::unlink(tmp.c_str());
  KLOG_WARN("rename over install.json kept failing; writing in place error={} path={}", errno_text(last),
            file.string());
  if (auto ok = fs::write_whole_file(file, text, false); !ok)
    return std::unexpected(InstallError{"writing " + file.string(), errno_text(ok.error())});
  remember(file, record);
  config::write_back::written();
  return {};
}

std::optional<InstallRecord> held(const std::filesystem::path& dir) {
  const auto& slot = held_slot();
  if (!slot || slot->file != dir / kFileName) return std::nullopt;
  return slot->record;
}

}  // namespace kavrel::client::install_id
