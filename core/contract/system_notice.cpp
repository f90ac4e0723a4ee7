/*
 * Builds the "system-notification" payload from a Notice, and supplies both the ready-made warning
 * for a file moved aside and the clock reading that can stamp a notice. The functions share no
 * state; payload only reads the Notice it is given.
 */
#include "core/contract/system_notice.h"

#include <chrono>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

namespace kavrel::system_notice {

std::string_view type_word(Type type) noexcept {
  switch (type) {
    case Type::Warning: return "warning";
    case Type::Error: return "error";
    case Type::Info: break;
  }
  // Info breaks out of the switch to end here, so a value outside the enumerators also reads
  // "info".
  return "info";
}

json::Value payload(const Notice& notice) {
  json::Value out = json::Value::object();
  out["id"] = notice.id;
  out["timestamp"] = notice.timestamp;
  out["notificationType"] = type_word(notice.type);
  out["message"] = notice.message;
  if (notice.detail) {
    // A set detail wins over null_detail: with both given, the text is written, not null.
    out["detail"] = *notice.detail;
  } else if (notice.null_detail) {
    out["detail"] = nullptr;
  }
  if (notice.details) out["details"] = *notice.details;
  if (notice.detail_params) out["detailParams"] = notice.detail_params->get();
  if (notice.audio_fix) out["audioFix"] = notice.audio_fix->get();
  if (notice.mismatch) out["mismatch"] = notice.mismatch->get();
  out["autoDismiss"] = notice.auto_dismiss;
  if (notice.dismiss_after_ms) out["dismissAfterMs"] = *notice.dismiss_after_ms;
  return out;
}

Notice kept_aside(std::string id, std::string message, std::string_view aside, std::uint64_t timestamp) {
  return Notice{
      .id = std::move(id),
      .timestamp = timestamp,
      .type = Type::Warning,
      .message = std::move(message),
      .detail = "The old file was kept as " + std::filesystem::path(aside).filename().string(),
      .auto_dismiss = false,
  };
}

std::uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // stamp.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace kavrel::system_notice
