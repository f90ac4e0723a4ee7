#pragma once
// Argument records of the operations that start and stop the automatic
// screen OCR ("ocr.auto.start", "ocr.auto.stop"). Read from the argument
// object (null counts as {}); unknown and repeated keys are refused, while
// the configuration inside ignores keys it does not know.

#include <cstdint>
#include <optional>

#include "core/contract/auto_ocr.h"
#include "core/contract/enums.h"
#include "core/json/io.h"

namespace kavrel::ops {

// "ocr.auto.start": "config" required; the two flags absent, null, true or false.
struct AutoOcrStartArgs {
  AutoOcrConfig config;
  std::optional<bool> suppress_overlay;
  std::optional<bool> continue_run;
  friend bool operator==(const AutoOcrStartArgs&, const AutoOcrStartArgs&) = default;
};

// "ocr.auto.stop": "reason" defaults to "stopped"; "wait_ms" null counts as absent.
struct AutoOcrStopArgs {
  AutoOcrStopReason reason = AutoOcrStopReason::Stopped;
  std::optional<std::uint64_t> wait_ms;
  friend bool operator==(const AutoOcrStopArgs&, const AutoOcrStopArgs&) = default;
};

}  // namespace kavrel::ops

KAVREL_JSON_DECLARE(kavrel::ops::AutoOcrStartArgs);
KAVREL_JSON_DECLARE(kavrel::ops::AutoOcrStopArgs);
