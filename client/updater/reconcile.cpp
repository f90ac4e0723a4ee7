#include "client/updater/reconcile.h"

#include <chrono>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/fs/atomic_write.h"
#include "core/fs/private_dir.h"
#include "core/fs/read_file.h"
#include "core/json/record.h"
#include "core/json/timestamp.h"
#include "core/log/log.h"

using kavrel::client::updater::reconcile::PendingInstall;
using kavrel::client::updater::reconcile::WatcherResult;

template <>
struct kavrel::json::Describe<PendingInstall> {
  using T = PendingInstall;
  static constexpr std::string_view name = "PendingInstall";
  static constexpr auto fields = std::tuple{field("target_version", &T::target_version),
                                            field("from_version", &T::from_version),
                                            field("started_at", &T::started_at),
                                            field("package_kind", &T::package_kind),
                                            field("force", &T::force).defaulted(false)};
};
KAVREL_JSON_DEFINE(PendingInstall);

template <>
struct kavrel::json::Describe<WatcherResult> {
  using T = WatcherResult;
  static constexpr std::string_view name = "WatcherResult";
  static constexpr auto fields = std::tuple{
      field("outcome", &T::outcome),           field("schema_version", &T::schema_version),
      field("target_version", &T::target_version), field("from_version", &T::from_version),
      field("elapsed_ms", &T::elapsed_ms),     field("message", &T::message),
      field("written_at", &T::written_at)};
};
KAVREL_JSON_DEFINE(WatcherResult);

namespace kavrel::client::updater::reconcile {

namespace {

using update_events::Draft;
using update_events::UpdateEventType;
using update_events::UpdateStage;

std::optional<update_events::PackageKind> kind_of(const std::optional<std::string>& word) {
  if (word == "fat") return update_events::PackageKind::Fat;
  if (word == "slim") return update_events::PackageKind::Slim;
  return std::nullopt;
}

Draft verdict(const PendingInstall& p, std::string_view running) {
  const bool ok = p.target_version == running;
  Draft d{.event_type = ok ? UpdateEventType::InstallSucceeded : UpdateEventType::NotApplied,
          .stage = ok ? UpdateStage::PostLaunch : UpdateStage::Verify,
          .package_kind = kind_of(p.package_kind),
          .from_version = p.from_version,
          .to_version = p.target_version};
  if (!ok) d.error_message = fmt::format("running {} after installing {}", running, p.target_version);
  return d;
}

void remove_file(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

}  // namespace

std::string utc_now_millis() {
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(now);
  const auto millis = (now - seconds).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", seconds, millis);
}

std::expected<void, std::string> write_pending(const std::filesystem::path& dir, const PendingInstall& pending) {
  if (auto made = kavrel::fs::ensure_private_dir(dir); !made) return std::unexpected("creating " + dir.string());
  auto text = json::to_text(pending);
  if (!text) return std::unexpected(std::string("serializing pending install"));
  if (auto written = kavrel::fs::write_json_atomic(dir / kPendingFile, *text); !written) {
    return std::unexpected("writing " + (dir / kPendingFile).string() + ": " + written.error().message());
  }
  return {};
}

std::optional<PendingInstall> read_pending(const std::filesystem::path& dir) {
  auto text = kavrel::fs::read_file(dir / kPendingFile, 64 * 1024);
  if (!text) return std::nullopt;
  auto parsed = json::from_text<PendingInstall>(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

void clear_pending(const std::filesystem::path& dir) { remove_file(dir / kPendingFile); }

std::optional<WatcherResult> parse_watcher_result(std::string_view text) {
  auto parsed = json::from_text<WatcherResult>(text);
  if (!parsed) return std::nullopt;
  if (parsed->outcome != "installed" && parsed->outcome != "timeout" && parsed->outcome != "error") return std::nullopt;
  return std::move(*parsed);
}

std::vector<Draft> reconcile_drafts(const std::optional<PendingInstall>& pending,
                                    const std::optional<WatcherResult>& watcher, std::string_view running) {
  std::vector<Draft> out;
  if (watcher && watcher->outcome == "timeout") {
    Draft t{.event_type = UpdateEventType::InstallTimeout, .stage = UpdateStage::Install, .error_code = "timeout"};
    t.to_version = watcher->target_version ? watcher->target_version
                                           : (pending ? std::optional(pending->target_version) : std::nullopt);
    t.from_version = watcher->from_version ? watcher->from_version
                                           : (pending ? std::optional(pending->from_version) : std::nullopt);
    if (pending) t.package_kind = kind_of(pending->package_kind);
    t.duration_ms = watcher->elapsed_ms;
    if (watcher->written_at && json::parse_rfc3339(*watcher->written_at)) t.occurred_at = watcher->written_at;
    t.error_message = pending && pending->target_version == running
                          ? "watcher timed out; the new version was running on next launch"
                          : "watcher timed out waiting for the new version";
    out.push_back(std::move(t));
  }
  if (!pending) return out;
  Draft v = verdict(*pending, running);
  if (watcher && watcher->outcome == "installed" && v.event_type == UpdateEventType::InstallSucceeded &&
      (!watcher->target_version || watcher->target_version == pending->target_version)) {
    v.duration_ms = watcher->elapsed_ms;
  }
  if (watcher && watcher->outcome == "error") {
    const std::string watcher_error = "watcher error: " + watcher->message.value_or("unknown");
    v.error_message = v.error_message ? *v.error_message + "; " + watcher_error : watcher_error;
  }
  out.push_back(std::move(v));
  return out;
}

void run_on_launch(const std::filesystem::path& dir, std::string_view running) {
  const auto pending = read_pending(dir);
  std::optional<WatcherResult> watcher;
  if (auto text = kavrel::fs::read_file(dir / kWatcherFile, 64 * 1024)) watcher = parse_watcher_result(*text);
  clear_pending(dir);
  remove_file(dir / kWatcherFile);
  for (auto& draft : reconcile_drafts(pending, watcher, running)) update_events::record(std::move(draft));
  if (pending) {
    log::info("[UPDATE-EVENTS] reconciled previous install attempt target={} current={}", pending->target_version,
              running);
  }
}

Draft rollback_draft(std::string_view attempted_version, std::uint32_t count) {
  return Draft{.event_type = UpdateEventType::Rollback,
               .stage = UpdateStage::PostLaunch,
               .to_version = std::string(attempted_version),
               .error_message = fmt::format("{} consecutive failed launches on {}", count, attempted_version),
               .attempt = count};
}

}  // namespace kavrel::client::updater::reconcile
