/*
 * Builds a LlamaError's display text from its kind's fixed prefix and the stored message.
 */
#include "engine/inference/llama/llama_error.h"

namespace kavrel::inference::llama {

std::string_view LlamaError::prefix(Kind kind) noexcept {
  switch (kind) {
    case Kind::RuntimeNotFound: return "llama.cpp runtime not found: ";
    case Kind::SymbolMissing: return "llama.cpp symbol missing: ";
    case Kind::CallFailed: return "llama.cpp call failed: ";
  }
  // Reached only by a value outside the enum; text() then shows the bare message.
  return "";
}

std::string LlamaError::text() const {
  std::string out{prefix(kind_)};
  out += message_;
  return out;
}

}  // namespace kavrel::inference::llama
