#include "client/updater/sentinel.h"

#include <limits>
#include <system_error>

#include "client/telemetry/update_events/draft.h"
#include "client/updater/install_id.h"
#include "client/updater/reconcile.h"
#include "core/fs/atomic_write.h"
#include "core/fs/private_dir.h"
#include "core/fs/read_file.h"
#include "core/json/pretty.h"
#include "core/json/record.h"
#include "core/log/log.h"

using kavrel::client::updater::sentinel::Sentinel;

template <>
struct kavrel::json::Describe<Sentinel> {
  using T = Sentinel;
  static constexpr std::string_view name = "Sentinel";
  static constexpr auto fields = std::tuple{field("attempted_version", &T::attempted_version),
                                            field("attempt_count", &T::attempt_count),
                                            field("armed_at", &T::armed_at)};
};
KAVREL_JSON_DEFINE(Sentinel);

namespace kavrel::client::updater::sentinel {

namespace {
std::filesystem::path file_of(const std::filesystem::path& dir) { return dir / kFileName; }
}  // namespace

std::expected<void, std::string> arm(const std::filesystem::path& dir, std::string_view version) {
  if (auto made = kavrel::fs::ensure_private_dir(dir); !made) return std::unexpected("creating data dir " + dir.string());
  std::uint32_t count = 1;
  if (auto present = read(dir); present && *present && (*present)->attempted_version == version) {
    const std::uint32_t old = (*present)->attempt_count;
    count = old == std::numeric_limits<std::uint32_t>::max() ? old : old + 1;
  }
  auto text = json::to_pretty_text(Sentinel{std::string(version), count, install_id::utc_now_text()});
  if (!text) return std::unexpected(std::string("serializing sentinel"));
  // One atomic replacement: a crash leaves the old sentinel or the new one, never none.
  if (auto written = kavrel::fs::write_json_atomic(file_of(dir), *text); !written) {
    return std::unexpected("writing " + file_of(dir).string() + ": " + written.error().message());
  }
  return {};
}

std::expected<std::optional<Sentinel>, std::string> read(const std::filesystem::path& dir) {
  const auto file = file_of(dir);
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec)) || ec) return std::nullopt;
  auto text = kavrel::fs::read_file(file, 64 * 1024);
  if (!text) return std::unexpected("reading " + file.string());
  auto parsed = json::from_text<Sentinel>(*text);
  if (!parsed) {
    log::warn("sentinel file unreadable — treating as clean err={}", parsed.error().text());
    std::filesystem::remove(file, ec);
    return std::nullopt;
  }
  return std::move(*parsed);
}

std::expected<void, std::string> clear(const std::filesystem::path& dir) {
  const auto file = file_of(dir);
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec)) || ec) return {};
  if (!std::filesystem::remove(file, ec) || ec) return std::unexpected("removing sentinel " + file.string());
  log::info("update sentinel cleared — new version is healthy");
  return {};
}

void evaluate_at_startup(const std::filesystem::path& dir) {
  auto found = read(dir);
  if (!found) {
    log::warn("Sentinel evaluation failed: {}", found.error());
  } else if (!*found) {
    log::debug("Sentinel: clean start");
  } else if ((*found)->attempt_count >= 2) {
    log::error("Sentinel: {} consecutive failures on {} -- rollback recommended", (*found)->attempt_count,
               (*found)->attempted_version);
    update_events::record(reconcile::rollback_draft((*found)->attempted_version, (*found)->attempt_count));
  } else {
    log::warn("Sentinel: previous boot failed (attempt {}), retrying", (*found)->attempt_count);
  }
  if (auto cleared = clear(dir); !cleared) log::warn("Failed to clear sentinel: {}", cleared.error());
}

}  // namespace kavrel::client::updater::sentinel
