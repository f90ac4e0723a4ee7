#pragma once
// The payload of the "system-notification" event: a notice the page shows the
// player. The engine and the application build it here and only here
// (scripts/check-records finds its keys spelled anywhere else):
//
//   {"id", "timestamp" (ms since 1970), "notificationType": "info" | "warning" | "error",
//    "message", "detail"?, "details"?, "detailParams"?, "audioFix"?, "mismatch"?,
//    "autoDismiss", "dismissAfterMs"?}
//
// `message` and `detail` are message keys the page translates, or sentences
// shown as they are; a member that is none is left out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/boxed_value.h"
#include "core/json/value_fwd.h"

namespace kavrel::system_notice {

enum class Type : std::uint8_t { Info, Warning, Error };

struct Notice {
  std::string id{};
  std::uint64_t timestamp = 0;  // ms since 1970
  Type type = Type::Info;
  std::string message{};
  std::optional<std::string> detail{};
  // With no detail, "detail" is written as null instead of being left out.
  bool null_detail = false;
  // The lane-waiting notice's detail key, which the page reads under this name.
  std::optional<std::string> details{};
  std::optional<json::BoxedValue> detail_params{};  // the values the texts name
  std::optional<json::BoxedValue> audio_fix{};      // the device switch the notice offers
  std::optional<json::BoxedValue> mismatch{};       // a language-mismatch prompt's findings
  bool auto_dismiss = true;                         // false: stays until the player dismisses it
  std::optional<std::uint64_t> dismiss_after_ms{};  // none: the page's own delay
};

// "info", "warning", "error".
std::string_view type_word(Type type) noexcept;

// The notice as the "system-notification" payload.
json::Value payload(const Notice& notice);

// One of the player's files could not be read and was moved to `aside`: a
// warning that stays until dismissed, with the detail "The old file was kept
// as <name of aside>" (its name beside the file, not its whole path).
Notice kept_aside(std::string id, std::string message, std::string_view aside, std::uint64_t timestamp);

// The wall clock now, in ms since 1970: the stamp of a notice raised now.
std::uint64_t now_ms();

}  // namespace kavrel::system_notice
