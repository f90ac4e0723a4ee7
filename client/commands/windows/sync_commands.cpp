/*
 * Answers short requests by checking their arguments and then calling a hook the application
 * installed, or by reading the saved chat-OCR file. Each command that uses hooks copies the shared
 * pointer under the lock and calls them after releasing it, so a replacement does not disturb a
 * call in progress. Commands whose hook is empty answer with the unavailable text of their
 * registry row. The chat-OCR settings are the exception: they fall back to the platform's data
 * folder and work with no hooks installed.
 */
#include "client/commands/windows/sync_commands.h"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/app_handle/app_handle.h"
#include "client/commands/feedback/message_feedback_payload.h"
#include "client/commands/dispatch/registry.h"
#include "client/config/write_back.h"
#include "client/overlay/visibility.h"
#include "client/records/chat_ocr_settings.h"
#include "core/contract/events.h"
#include "core/contract/system_notice.h"
#include "core/fs/read_file.h"
#include "core/json/record.h"
#include "core/log/log.h"
#include "platform/paths/paths.h"

namespace sc = kavrel::commands::sync;

// Ties the JSON keys the page sends to the payload's fields. The specialisation has to stand
// before submit_message_feedback, whose argument parsing uses it.
template <>
struct kavrel::json::Describe<sc::MessageFeedbackPayload> {
  using T = sc::MessageFeedbackPayload;
  static constexpr std::string_view name = "MessageFeedbackPayload";
  static constexpr auto fields = std::tuple{field("utteranceId", &T::utterance_id),
                                            field("verdict", &T::verdict),
                                            field("reasonTags", &T::reason_tags),
                                            field("correctedSource", &T::corrected_source),
                                            field("correctedTranslation", &T::corrected_translation),
                                            field("segmentIndex", &T::segment_index),
                                            field("feedbackLatencyMs", &T::feedback_latency_ms),
                                            field("context", &T::context)};
};
KAVREL_JSON_DEFINE(sc::MessageFeedbackPayload);

namespace kavrel::commands::sync {

namespace {

// Guards the pointer only. The hooks run outside it, so calls may overlap and a hook may itself
// reach code that takes this lock.
std::mutex g_hooks_lock;
std::shared_ptr<const SyncCommandHooks> g_hooks;

std::shared_ptr<const SyncCommandHooks> hooks() {
  std::lock_guard held(g_hooks_lock);
  return g_hooks;
}

// The command's "not available" text, naming the service of its row.
std::string unavailable(const Call& call) {
  // A command without a registry row is still answered, with the plain word "command" as its
  // service.
  const CommandRow* row = find_command(call.command());
  return not_available_text(call.command(), row ? service_name(row->service) : std::string_view("command"));
}

// The hook wins over the platform's folder, and its error is returned as it is, without falling
// back.
std::expected<std::filesystem::path, std::string> data_folder(const SyncCommandHooks* h) {
  if (h && h->data_dir) return h->data_dir();
  auto paths = platform::resolve_paths(platform::PathEnv::from_process());
  if (!paths) return std::unexpected(paths.error().message());
  return paths->data_dir;
}

}  // namespace

std::string_view log_name(GamebarGuideAction action) {
  switch (action) {
    case GamebarGuideAction::Dismissed: return "Dismissed";
    case GamebarGuideAction::DontRemind: return "DontRemind";
    case GamebarGuideAction::Pinned: return "Pinned";
  }
  // Reached only by a value outside the enumerators, which is logged as a dismissal.
  return "Dismissed";
}

// The match is exact and case-sensitive: "auth_viewed" passes, "Auth_Viewed" does not.
bool acquisition_event_allowed(std::string_view name) {
  return name == "auth_viewed" || name == "auth_started" || name == "auth_failed";
}

void install_sync_commands(SyncCommandHooks h) {
  auto installed = std::make_shared<const SyncCommandHooks>(std::move(h));
  std::lock_guard held(g_hooks_lock);
  g_hooks = std::move(installed);
}

void uninstall_sync_commands() {
  // Declared before the lock so that it is destroyed after it: if this was the last reference, the
  // hooks' destructors run with the mutex free.
  std::shared_ptr<const SyncCommandHooks> gone;
  std::lock_guard held(g_hooks_lock);
  gone = std::exchange(g_hooks, nullptr);
}

Outcome chat_ocr_config_reply(const std::filesystem::path& dir, client::AppHandle* app) {
  auto read = client::load_saved_chat_ocr_or_keep_aside(dir / kChatOcrFile);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->kept_aside) {
    // The unreadable text is not to be written back in its place.
    config::write_back::forget(dir / kChatOcrFile);
    // The player is told in words, once, in the main window; the settings start from the defaults.
    const auto notice = system_notice::payload(system_notice::kept_aside(
        "chat-ocr-kept-aside", std::string(kChatOcrKeptAside), read->kept_aside->string(), system_notice::now_ms()));
    // Without an app the notice is skipped, and a failed delivery is only logged; neither changes
    // the reply.
    if (app) {
      if (auto sent = app->emit_to("main", events::kSystemNotification, notice.dump()); !sent)
        KLOG_WARN("[Auto OCR] the notice of the kept-aside {} was not delivered: {}", kChatOcrFile, sent.error());
    }
  }
  // Keeping a file aside does not end the call: the reply still depends on whether settings were
  // read, and none gives "null".
  if (!read->saved) return reply_null();
  auto written = json::to_text(*read->saved);
  if (!written) return std::unexpected("Saved chat OCR settings: " + written.error().text());
  return std::move(*written);
}

Outcome acquisition_track(Call& call) {
  auto name = call.arg<std::string>("eventName");
  if (!name) return std::unexpected(std::move(name.error()));
  auto properties = call.optional_arg<json::Value>("properties");
  if (!properties) return std::unexpected(std::move(properties.error()));
  // The name is checked before the hook is looked up, so a refused event gets this error even when
  // telemetry is not installed.
  if (!acquisition_event_allowed(*name)) return std::unexpected("acquisition event not allowed: " + *name);
  auto h = hooks();
  if (!h || !h->acquisition_track) return std::unexpected(unavailable(call));
  h->acquisition_track(*name, *properties);
  return reply_null();
}

Outcome acquisition_signup_params(Call& call) {
  auto h = hooks();
  if (!h || !h->acquisition_signup_params) return std::unexpected(unavailable(call));
  auto params = h->acquisition_signup_params();
  if (!params) return std::unexpected(std::move(params.error()));
  // The ordered type writes install_id before download_id, and a missing download id is sent as
  // null, so the key is present either way.
  nlohmann::ordered_json out;
  out["install_id"] = params->install_id;
  out["download_id"] = params->download_id ? nlohmann::ordered_json(*params->download_id) : nullptr;
  // With the replace handler, invalid UTF-8 in an id becomes the replacement character; the
  // default handler would throw here.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Outcome auto_ocr_chat_config(Call&) {
  auto h = hooks();
  auto dir = data_folder(h.get());
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The raw app pointer stays valid for the call because the local `h` shares ownership of the
  // hooks.
  return chat_ocr_config_reply(*dir, h ? h->app.get() : nullptr);
}

Outcome auto_ocr_cancel_region(Call& call) {
  // Only the selector window may cancel itself; a call from another window is refused before any
  // hook is used.
  if (call.window_label() != kOcrRegionLabel) return std::unexpected(std::string("Not an OCR selector"));
  auto h = hooks();
  if (!h || !h->close_window) return std::unexpected(unavailable(call));
  if (auto closed = h->close_window(kOcrRegionLabel); !closed) return std::unexpected(std::move(closed.error()));
  return reply_null();
}

Outcome submit_message_feedback(Call& call) {
  auto payload = call.arg<MessageFeedbackPayload>("payload");
  if (!payload) return std::unexpected(std::move(payload.error()));
  // The hook relies on this check and receives no other verdict; the comparison is exact, so
  // "Good" is refused.
  if (payload->verdict != "good" && payload->verdict != "bad")
    return std::unexpected("invalid verdict '" + payload->verdict + "'");
  auto h = hooks();
  if (!h || !h->submit_message_feedback) return std::unexpected(unavailable(call));
  auto sample = h->submit_message_feedback(*payload);
  if (!sample) return std::unexpected(std::move(sample.error()));
  return json_string(*sample);
}

Outcome message_feedback_sample_id(Call& call) {
  auto utterance = call.arg<std::string>("utteranceId");
  if (!utterance) return std::unexpected(std::move(utterance.error()));
  auto h = hooks();
  if (!h || !h->feedback_sample_id) return std::unexpected(unavailable(call));
  auto sample = h->feedback_sample_id(*utterance);
  // An utterance with no sample is a normal answer, null, whereas submitting feedback reports a
  // failure as an error text.
  if (!sample) return reply_null();
  return json_string(*sample);
}

Outcome gamebar_guide_closed(Call& call) {
  auto how = call.arg<GamebarGuideAction>("how");
  if (!how) return std::unexpected(std::move(how.error()));
  // This desktop has no game bar: the answer is only noted.
  KLOG_INFO("[GAMEBAR] guide closed: {}", log_name(*how));
  return reply_null();
}

Outcome overlay_auto_show_allowed(Call& call) {
  auto h = hooks();
  // The app is needed here itself, while the chat-OCR command can do without it.
  if (!h || !h->app) return std::unexpected(unavailable(call));
  return reply_bool(client::overlay::overlay_auto_show_allowed(*h->app));
}

Outcome arm_overlay_restore(Call&) {
  // No overlay restore to arm on this desktop.
  return reply_bool(false);
}

Outcome overlay_restore_pending(Call& call) {
  auto h = hooks();
  // A missing hook is an error and not false, so the page can tell "nothing pending" from "not
  // known".
  if (!h || !h->overlay_restore_pending) return std::unexpected(unavailable(call));
  return reply_bool(h->overlay_restore_pending());
}

}  // namespace kavrel::commands::sync
