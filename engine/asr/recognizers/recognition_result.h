#pragma once
// Reading sherpa-onnx's result JSON: text, confidence and token details.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::asr {

struct TokenDetails {
  std::vector<std::string> tokens;
  std::vector<float> timestamps;
};

// min(exp(mean of the finite numbers under "ys_probs", else "ys_log_probs"), 1);
// none when the text is not a JSON object, has neither key or no finite number.
std::optional<float> result_confidence(std::string_view json);

struct ParsedResult {
  std::string text;                     // invalid UTF-8 replaced; empty when missing
  float confidence;                     // NaN when unknown
  std::optional<TokenDetails> details;  // "tokens" and "timestamps"
};
// Never fails: a text that is not JSON gives empty text, NaN and no details.
ParsedResult parse_result(std::string_view json);

// Replaces each ill-formed UTF-8 sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace kavrel::asr
