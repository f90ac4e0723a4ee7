#pragma once
// The saved chat-OCR settings file "chat-ocr.json": the automatic screen-OCR
// configuration and the display it was saved for, in the engine's own records
// (core/contract/auto_ocr.h).

#include "core/contract/auto_ocr.h"
#include "core/json/io.h"

namespace kavrel::client {

using ops::AutoOcrConfig;
using ops::HostDisplay;
using ops::OcrMonitor;
using records::ScreenRect;

// "chat-ocr.json": {"config", "monitor"}, both required.
struct ChatOcrSettings {
  AutoOcrConfig config{};
  OcrMonitor monitor{};

  friend bool operator==(const ChatOcrSettings&, const ChatOcrSettings&) = default;
};

}  // namespace kavrel::client

KAVREL_JSON_DECLARE(kavrel::client::ChatOcrSettings);
