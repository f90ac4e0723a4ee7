#include "engine/pipeline/language/mismatch_results.h"

#include "engine/pipeline/language/lang_mismatch.h"

namespace kavrel::pipeline::lang_mismatch {

std::optional<MismatchVerdict> MismatchResultContext::desktop_verdict(const TranslatedMessage& message) {
  return check_desktop_final(message);
}

}  // namespace kavrel::pipeline::lang_mismatch
