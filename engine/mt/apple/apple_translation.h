#pragma once
// The engine's side of the on-device translation bridge: argument checks,
// the mapping of the bridge's numbers and texts to values and errors, and the
// release of every text the bridge hands out. Each call blocks while the
// bridge works; run it on a blocking worker.
//
// On a host where the bridge is not available every call answers
// AppleTranslationError::NotAvailable (after the NUL check).

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mt/errors.h"

namespace kavrel::mt::apple_translation {

// The bridge's C functions; tests put scripted ones in their place.
struct Bridge {
  std::function<std::int32_t()> available;
  std::function<std::int32_t(const char*, const char*)> pair_status;
  std::function<std::int32_t(const char*, const char*)> prepare_pair;
  std::function<char*(const char*, const char*, const char*)> translate;
  std::function<void(char*)> string_free;
};

// The linked bridge (kavrel_apple_mt_*).
const Bridge& system_bridge();

// Whether the bridge answers that it can run here.
bool available(const Bridge& bridge = system_bridge());

enum class PairStatus : std::uint8_t { Unsupported = 0, Supported = 1, Installed = 2 };
std::string_view name_of(PairStatus status) noexcept;

std::expected<PairStatus, AppleTranslationError> pair_status(std::string_view source, std::string_view target,
                                                             const Bridge& bridge = system_bridge());
std::expected<void, AppleTranslationError> prepare_pair(std::string_view source, std::string_view target,
                                                        const Bridge& bridge = system_bridge());
// `request` is a JSON array of strings; the answer has one translation per element.
std::expected<std::vector<std::string>, AppleTranslationError> translate_batch(
    std::string_view source, std::string_view target, std::string_view request, const Bridge& bridge = system_bridge());

}  // namespace kavrel::mt::apple_translation
