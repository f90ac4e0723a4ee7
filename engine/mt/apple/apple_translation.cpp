/*
 * Wraps the bridge's C functions in typed calls that return a value or an AppleTranslationError.
 * pair_status(), prepare_pair() and translate_batch() share one path: admit() checks the texts and
 * the bridge, the views are copied into strings, the bridge is called and its answer is mapped. No
 * state is kept between calls apart from the function table of system_bridge().
 */
#include "engine/mt/apple/apple_translation.h"

#include <memory>

#include "engine/mt/apple/batch_json.h"
#include "engine/mt/apple/kavrel_apple_mt.h"

namespace kavrel::mt::apple_translation {
namespace {

using Kind = AppleTranslationError::Kind;

bool holds_nul(std::string_view text) noexcept { return text.find('\0') != std::string_view::npos; }

// The checks every call makes before it reaches the bridge.
std::expected<void, AppleTranslationError> admit(std::initializer_list<std::string_view> texts, const Bridge& bridge) {
  // The bridge reads up to the first NUL, so a text holding one would arrive cut short. This runs
  // before the availability check, so such a text gives EncodeRequest on every host.
  for (std::string_view text : texts) {
    if (holds_nul(text)) return std::unexpected(AppleTranslationError(Kind::EncodeRequest));
  }
  if (!available(bridge)) return std::unexpected(AppleTranslationError(Kind::NotAvailable));
  return {};
}

}  // namespace

const Bridge& system_bridge() {
  static const Bridge bridge{&kavrel_apple_mt_available, &kavrel_apple_mt_pair_status, &kavrel_apple_mt_prepare_pair,
                             &kavrel_apple_mt_translate, &kavrel_apple_mt_string_free};
  return bridge;
}

// Calling an empty std::function throws, so a table without this entry reads as not available.
bool available(const Bridge& bridge) { return bridge.available && bridge.available() == 1; }

std::string_view name_of(PairStatus status) noexcept {
  switch (status) {
    case PairStatus::Unsupported: return "unsupported";
    case PairStatus::Supported: return "supported";
    case PairStatus::Installed: return "installed";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unsupported";
}

std::expected<PairStatus, AppleTranslationError> pair_status(std::string_view source, std::string_view target,
                                                             const Bridge& bridge) {
  if (auto ok = admit({source, target}, bridge); !ok) return std::unexpected(std::move(ok.error()));
  // A string_view need not end in NUL; the copies give the bridge terminated texts that live
  // through the call.
  const std::string s(source), t(target);
  switch (bridge.pair_status(s.c_str(), t.c_str())) {
    case 0: return PairStatus::Unsupported;
    case 1: return PairStatus::Supported;
    case 2: return PairStatus::Installed;
    // A number outside 0 to 2 is reported with the same error as an absent bridge.
    default: return std::unexpected(AppleTranslationError(Kind::NotAvailable));
  }
}

std::expected<void, AppleTranslationError> prepare_pair(std::string_view source, std::string_view target,
                                                        const Bridge& bridge) {
  if (auto ok = admit({source, target}, bridge); !ok) return std::unexpected(std::move(ok.error()));
  const std::string s(source), t(target);
  if (bridge.prepare_pair(s.c_str(), t.c_str()) != 0) {
    return std::unexpected(AppleTranslationError(Kind::PrepareFailed, s, t));
  }
  return {};
}

std::expected<std::vector<std::string>, AppleTranslationError> translate_batch(std::string_view source,
                                                                               std::string_view target,
                                                                               std::string_view request,
                                                                               const Bridge& bridge) {
  if (auto ok = admit({source, target, request}, bridge); !ok) return std::unexpected(std::move(ok.error()));
  const std::string s(source), t(target), r(request);
  // Every reply goes back to the bridge, a rejected one included.
  std::unique_ptr<char, const std::function<void(char*)>&> reply(bridge.translate(s.c_str(), t.c_str(), r.c_str()),
                                                                 bridge.string_free);
  // unique_ptr skips its deleter for null, so string_free is not called here. The deleter is a
  // reference into `bridge`, which must outlive the reply.
  if (!reply) return std::unexpected(AppleTranslationError(Kind::NoResult, s, t));
  // The parsed strings own their bytes, so they stay valid when the reply is released on return.
  auto texts = apple::parse_string_array(reply.get());
  // This kind covers whatever parse_string_array rejects: ill-formed UTF-8, broken JSON, a value
  // that is no array, or an element that is no string.
  if (!texts) return std::unexpected(AppleTranslationError(Kind::InvalidUtf8));
  return std::move(*texts);
}

}  // namespace kavrel::mt::apple_translation
