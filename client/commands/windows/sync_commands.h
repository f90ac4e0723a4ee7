#pragma once
// Synchronous commands that answer at once from memory, a small file or a
// window lookup: the saved chat-OCR settings, the area selector's cancel, the
// overlay's auto-show and restore answers, the game-bar guide's close, the
// acquisition events and sign-up parameters, and message feedback.
//
// None of them waits on the engine or the network on the calling thread. The
// services behind some of them (acquisition telemetry, the feedback
// registry and uploader, the overlay's restore flag) are reached through the
// hooks below; a hook left empty makes its command answer
// "{command}: the {service} service is not available in this build".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/commands/dispatch/command_call.h"
#include "client/records/app_enums.h"
#include "core/json/io.h"

namespace kavrel::client {
class AppHandle;
}

namespace kavrel::commands::sync {

// The user's verdict on one translated message: message_feedback_payload.h.
struct MessageFeedbackPayload;

// How the user closed the game-bar guide (argument "how" of "gamebar_guide_closed").
using GamebarGuideAction = client::GamebarGuideAction;
// "Dismissed", "DontRemind", "Pinned" (the log form).
std::string_view log_name(GamebarGuideAction action);

// The reply of "acquisition_signup_params".
struct SignupParams {
  std::string install_id;
  std::optional<std::string> download_id;
};

// The acquisition event names the front end may record.
bool acquisition_event_allowed(std::string_view name);

// The window labels the commands look at.
inline constexpr std::string_view kOcrRegionLabel = "ocr-region";
// The saved chat-OCR settings' file in the data folder.
inline constexpr std::string_view kChatOcrFile = "chat-ocr.json";

struct SyncCommandHooks {
  // The running shell's windows ("overlay_auto_show_allowed"); null: not available.
  std::shared_ptr<client::AppHandle> app;
  // Asks the window with that label to close; the shell's error text when it
  // refused. Null: "auto_ocr_cancel_region" is not available.
  std::function<std::expected<void, std::string>(std::string_view label)> close_window;
  // The application's data folder (of chat-ocr.json); null: the platform's.
  std::function<std::expected<std::filesystem::path, std::string>()> data_dir;
  // Records an allowed acquisition event with its unfiltered properties (the
  // telemetry's own filter applies) and wakes its uploader. Never blocks.
  std::function<void(std::string_view event_name, const std::optional<json::Value>& properties)> acquisition_track;
  // The acquisition install id and download id, or the install record's error text.
  std::function<std::expected<SignupParams, std::string>()> acquisition_signup_params;
  // Files the feedback for the utterance's training sample: the sample's
  // identifier or the error text ("Not authenticated", "no training sample for
  // this utterance", "feedback submitter is gone"). The verdict is already
  // checked. Must not wait on the engine on the calling thread.
  std::function<std::expected<std::string, std::string>(const MessageFeedbackPayload& payload)>
      submit_message_feedback;
  // The training sample recorded for an utterance, or none.
  std::function<std::optional<std::string>(std::string_view utterance_id)> feedback_sample_id;
  // Whether the overlay's show and hide logic has a restore pending.
  std::function<bool()> overlay_restore_pending;
};

// Installs (or replaces) the hooks; uninstall drops them (tests).
void install_sync_commands(SyncCommandHooks hooks);
void uninstall_sync_commands();

// The saved chat-OCR settings of `dir`: the reply text ("null" when none were
// saved), or the file's read error text. A file that does not read as saved
// settings is kept aside and answers "null" (screen translation starts from its
// defaults); `app`, when given, shows the main window the notice that says so.
// "Saved chat OCR settings: {e}" only when such a file could not be moved aside.
inline constexpr std::string_view kChatOcrKeptAside =
    "Your saved screen translation set-up could not be read, so screen translation starts without it. "
    "Choose the chat region again.";
Outcome chat_ocr_config_reply(const std::filesystem::path& dir, client::AppHandle* app = nullptr);

// Command bodies.
Outcome acquisition_track(Call& call);
Outcome acquisition_signup_params(Call& call);
Outcome auto_ocr_chat_config(Call& call);
Outcome auto_ocr_cancel_region(Call& call);
Outcome submit_message_feedback(Call& call);
Outcome message_feedback_sample_id(Call& call);
Outcome gamebar_guide_closed(Call& call);
Outcome overlay_auto_show_allowed(Call& call);
Outcome arm_overlay_restore(Call& call);
Outcome overlay_restore_pending(Call& call);

}  // namespace kavrel::commands::sync

