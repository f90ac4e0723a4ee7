#pragma once
// The automatic screen-OCR configuration, the displays it refers to, and the
// saved chat-OCR settings file "chat-ocr.json" that holds both.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/records/app_enums.h"
#include "core/json/io.h"
#include "core/records/screen_rect.h"

namespace kavrel::client {

using records::ScreenRect;

// A display as the host describes it to the engine. Refuses unknown keys.
struct HostDisplay {
  std::uint64_t index = 0;
  std::uint32_t count = 0;
  bool all_displays = false;
  ScreenRect bounds{};
  std::optional<std::uint32_t> refresh_hz{};
  std::optional<std::uint32_t> rotation{};
  double scale_factor = 1.0;

  friend bool operator==(const HostDisplay&, const HostDisplay&) = default;
};

// Configuration of the automatic screen-OCR loop (camel-case keys).
struct AutoOcrConfig {
  std::uint64_t monitor_index = 0;
  std::optional<ScreenRect> region{};
  std::uint64_t interval_ms = 0;
  std::string target_language{};
  bool translate = false;
  std::vector<std::string> candidate_languages{};
  float min_confidence = 0.85f;
  ChatOcrMode mode = ChatOcrMode::Screen;
  OcrOutput output = OcrOutput::Popup;
  CaptureMethod capture_backend = CaptureMethod::Gdi;
  bool translate_native_text = true;
  std::optional<HostDisplay> display{};

  friend bool operator==(const AutoOcrConfig&, const AutoOcrConfig&) = default;
};

// One display offered for screen OCR.
struct OcrMonitor {
  std::uint64_t index = 0;
  std::string name{};
  ScreenRect bounds{};
  double scale_factor = 1.0;

  friend bool operator==(const OcrMonitor&, const OcrMonitor&) = default;
};

// "chat-ocr.json": {"config", "monitor"}, both required.
struct ChatOcrSettings {
  AutoOcrConfig config{};
  OcrMonitor monitor{};

  friend bool operator==(const ChatOcrSettings&, const ChatOcrSettings&) = default;
};

}  // namespace kavrel::client

KAVREL_JSON_DECLARE(kavrel::client::HostDisplay);
KAVREL_JSON_DECLARE(kavrel::client::AutoOcrConfig);
KAVREL_JSON_DECLARE(kavrel::client::OcrMonitor);
KAVREL_JSON_DECLARE(kavrel::client::ChatOcrSettings);
