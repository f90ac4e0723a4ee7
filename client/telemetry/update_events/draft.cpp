/*
 * Fills in drafts and hands them to one process-wide recorder. with_error classifies the error at
 * once but keeps its raw text; scrubbing waits until Draft::build. The recorder sits in a shared
 * pointer behind a mutex: installing swaps the pointer, and recording copies it before calling.
 */
#include "client/telemetry/update_events/draft.h"

#include <memory>
#include <mutex>

#include "client/telemetry/update_events/classify.h"

namespace kavrel::client::update_events {

namespace {

std::mutex& recorder_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const std::function<void(Draft)>>& recorder_slot() {
  static std::shared_ptr<const std::function<void(Draft)>> slot;
  return slot;
}

}  // namespace

// The enum's value is the index, so the words must stay in declaration order: NotApplied is 7 and
// gives "not_applied".
std::string_view text(UpdateEventType type) noexcept {
  static constexpr std::string_view words[] = {"check_failed",     "rejected",       "download_failed",
                                               "install_started",  "install_failed", "install_timeout",
                                               "install_succeeded", "not_applied",   "rollback"};
  return words[static_cast<std::size_t>(type)];
}

std::string_view text(UpdateStage stage) noexcept {
  static constexpr std::string_view words[] = {"check", "download", "stage", "spawn",
                                               "install", "verify", "post_launch"};
  return words[static_cast<std::size_t>(stage)];
}

std::string_view text(PackageKind kind) noexcept { return kind == PackageKind::Fat ? "fat" : "slim"; }

Draft& Draft::with_error_code(std::string code) & {
  error_code = std::move(code);
  return *this;
}
// Inside the body *this is an lvalue, so this reaches the & overload and does not call itself.
Draft&& Draft::with_error_code(std::string code) && { return std::move(with_error_code(std::move(code))); }

Draft& Draft::with_error(const UpdateError& error) & {
  error_code = std::string(classify::classify(error));
  error_message = error.text();
  return *this;
}
Draft&& Draft::with_error(const UpdateError& error) && { return std::move(with_error(error)); }

void record(Draft draft) {
  std::shared_ptr<const std::function<void(Draft)>> recorder;
  {
    std::lock_guard lock(recorder_mutex());
    recorder = recorder_slot();
  }
  // Called after unlocking, so a recorder may itself record or install; the local copy keeps it
  // alive if another thread replaces it meanwhile.
  if (recorder && *recorder) (*recorder)(std::move(draft));
}

void install_recorder(std::function<void(Draft)> recorder) {
  // An empty function is stored as null, which turns recording off again.
  auto next = recorder ? std::make_shared<const std::function<void(Draft)>>(std::move(recorder)) : nullptr;
  std::lock_guard lock(recorder_mutex());
  recorder_slot() = std::move(next);
}

}  // namespace kavrel::client::update_events
