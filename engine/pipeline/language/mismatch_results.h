#pragma once
// The result context of a pipeline run: the desktop mismatch verdict of a
// final desktop message comes from the process-wide language-mismatch watch,
// whose context the result loop sets and which a session start resets. The
// other questions of the context keep their defaults (no segment verdict, no
// speech synthesis in this build).

#include <optional>

#include "engine/pipeline/emit/result_emitter.h"

namespace kavrel::pipeline::lang_mismatch {

class MismatchResultContext : public ResultContext {
 public:
  std::optional<MismatchVerdict> desktop_verdict(const TranslatedMessage& message) override;
};

}  // namespace kavrel::pipeline::lang_mismatch
