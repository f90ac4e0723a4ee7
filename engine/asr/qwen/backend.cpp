/*
 * Supplies the fallback decodes of the backend base class. The variants that take candidates or a
 * stream word all forward to the virtual plain decode, which by itself answers with an unsupported
 * error. A backend that overrides only decode therefore gets every variant working.
 */
#include "engine/asr/qwen/backend.h"

namespace kavrel::asr::qwen {

DecodeResult QwenBackend::decode(std::span<const float>, std::uint32_t, std::optional<std::string_view>) {
  // The failure is a returned value, and engine_id() is virtual, so the message names the derived
  // backend.
  return std::unexpected(QwenError::unsupported("backend " + engine_id() + " does not decode"));
}

// The stream decodes of a backend that has no use for context or candidates are its plain decode.
DecodeResult QwenBackend::decode_with(std::span<const float> samples, std::uint32_t sample_rate,
                                      std::optional<std::string_view> context, std::span<const std::string>,
                                      std::uint64_t) {
  return decode(samples, sample_rate, context);
}

DecodeResult QwenBackend::decode_with_candidates(std::span<const float> samples, std::uint32_t sample_rate,
                                                 std::optional<std::string_view> context,
                                                 std::span<const std::string>) {
  // Forwards the context; the candidates are left unnamed and dropped.
  return decode(samples, sample_rate, context);
}

DecodeResult QwenBackend::decode_with_context(std::span<const float> samples, std::uint32_t sample_rate,
                                              std::optional<std::string_view> context,
                                              std::span<const std::string>) {
  return decode(samples, sample_rate, context);
}

}  // namespace kavrel::asr::qwen
