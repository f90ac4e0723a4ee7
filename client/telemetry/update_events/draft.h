#pragma once
// What a part of the updater says happened to an update, before it becomes a
// complete update event, and the one call that records it. Until update-event
// telemetry is set up (install_recorder), recording discards every draft.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/telemetry/update_events/update_error.h"

namespace kavrel::client::update_events {

struct UpdateEvent;
struct UpdateEventsConfig;

enum class UpdateEventType {
  CheckFailed,
  Rejected,
  DownloadFailed,
  InstallStarted,
  InstallFailed,
  InstallTimeout,
  InstallSucceeded,
  NotApplied,
  Rollback,
};
enum class UpdateStage { Check, Download, Stage, Spawn, Install, Verify, PostLaunch };
enum class PackageKind { Fat, Slim };

// "check_failed", ...; "check", ..., "post_launch"; "fat", "slim".
std::string_view text(UpdateEventType type) noexcept;
std::string_view text(UpdateStage stage) noexcept;
std::string_view text(PackageKind kind) noexcept;

struct Draft {
  UpdateEventType event_type = UpdateEventType::CheckFailed;
  std::optional<UpdateStage> stage = std::nullopt;
  std::optional<PackageKind> package_kind = std::nullopt;
  std::optional<std::string> from_version = std::nullopt;
  std::optional<std::string> to_version = std::nullopt;
  std::optional<std::string> error_code = std::nullopt;
  std::optional<std::string> error_message = std::nullopt;
  std::optional<std::uint32_t> attempt = std::nullopt;
  std::optional<std::uint64_t> duration_ms = std::nullopt;
  std::optional<std::string> occurred_at = std::nullopt;

  // Replaces the error code.
  Draft& with_error_code(std::string code) &;
  Draft&& with_error_code(std::string code) &&;
  // The error's classification as the code and its whole chain as the message.
  Draft& with_error(const UpdateError& error) &;
  Draft&& with_error(const UpdateError& error) &&;

  // The complete event: a new id, the time (unless set), the running version
  // (unless set), the context's channel and distribution, this machine, the
  // error code cut to 64 characters and the message scrubbed (empty: none).
  // Defined with the event (kavrel_client_update_events).
  UpdateEvent build(const UpdateEventsConfig& context) const;
};

// Records a draft; never fails towards the caller. Discarded while no
// recorder is installed (update_events::init installs the queue's).
void record(Draft draft);

// Where recorded drafts go from now on (none: discarded again).
void install_recorder(std::function<void(Draft)> recorder);

}  // namespace kavrel::client::update_events
