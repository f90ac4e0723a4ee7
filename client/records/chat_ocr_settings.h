#pragma once
// The saved chat-OCR settings file "chat-ocr.json": the automatic screen-OCR
// configuration and the display it was saved for, in the engine's own records
// (core/contract/auto_ocr.h). Written {"config", "monitor"} in that order,
// both required on reading.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/contract/auto_ocr.h"
#include "core/json/io.h"

namespace kavrel::client {

using ops::AutoOcrConfig;
using ops::HostDisplay;
using ops::OcrMonitor;
using records::ScreenRect;

struct SavedChatOcr {
  AutoOcrConfig config{};
  OcrMonitor monitor{};

  friend bool operator==(const SavedChatOcr&, const SavedChatOcr&) = default;
};

// Reads the file: none when it does not exist, else the settings; errors:
// the read's text, or "Saved chat OCR settings: " and the record's error.
// The file is never touched.
std::expected<std::optional<SavedChatOcr>, std::string> load_saved_chat_ocr(const std::filesystem::path& file);

// Reads the file for the settings command: none when it does not exist, else
// the settings. A file that does not read as saved settings is kept aside
// ("chat-ocr.json.corrupt-<UTC time>") and logged, and reads as none, with
// where it went in `kept_aside`, so that screen translation starts from its
// defaults. Errors: the read's text, or the record's error when the file could
// not be moved aside.
struct ChatOcrRead {
  std::optional<SavedChatOcr> saved;
  std::optional<std::filesystem::path> kept_aside;
};
std::expected<ChatOcrRead, std::string> load_saved_chat_ocr_or_keep_aside(const std::filesystem::path& file);

// Puts `saved` in place of the file (missing folders created, the new text
// written beside it, flushed and renamed over it). A file there that does not
// read as saved settings is first kept aside ("chat-ocr.json.corrupt-<UTC
// time>") and logged, so the user's bytes are never replaced unread; when
// that move fails nothing is written. On any error the old file is left as
// it was and the error text is returned.
std::expected<void, std::string> save_saved_chat_ocr(const std::filesystem::path& file, const SavedChatOcr& saved);

}  // namespace kavrel::client

KAVREL_JSON_DECLARE(kavrel::client::SavedChatOcr);
