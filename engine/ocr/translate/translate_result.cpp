// The low-confidence rule of a recognition result (beside the OCR service's record).

#include <cmath>

#include "engine/ocr/chat/lang_mismatch.h"
#include "engine/ocr/service/service.h"
#include "engine/ocr/translate/translate.h"

namespace kavrel::ocr::translate {

void drop_low_confidence(OcrResult& result) {
  if (result.engine == "paddle") {
    std::erase_if(result.lines, [](const OcrLine& line) {
      return !std::isfinite(line.confidence) || line.confidence < kMinPaddleConfidence;
    });
    chat_language::refresh_text(result.lines, result.text, result.avg_confidence);
  }
  if (!result.language && !result.lines.empty()) result.language = chat_language::guess_lines_language(result.lines, {});
}

}  // namespace kavrel::ocr::translate
