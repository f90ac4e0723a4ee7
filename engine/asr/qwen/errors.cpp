/*
 * Builds the text shown for a failure: fmt puts the prefix chosen by the switch before the stored
 * message.
 */
#include "engine/asr/qwen/errors.h"

namespace kavrel::asr::qwen {

const char* prefix(QwenError::Kind kind) {
  switch (kind) {
    case QwenError::Kind::NotReady: return "Qwen3-ASR not ready: ";
    case QwenError::Kind::Runtime: return "Qwen3-ASR runtime error: ";
    case QwenError::Kind::Unsupported: return "Qwen3-ASR unsupported: ";
    case QwenError::Kind::LocalSide: return "Qwen3-ASR local-side error: ";
  }
  // Reached only by a value outside the four kinds.
  return "Qwen3-ASR runtime error: ";
}

std::string QwenError::fmt() const { return prefix(kind_) + message_; }

}  // namespace kavrel::asr::qwen
