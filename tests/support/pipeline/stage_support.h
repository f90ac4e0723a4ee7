#pragma once
// Small pieces the pipeline stage tests share: a two-worker runtime for the
// translations they start, and the context of a translated result.

#include <memory>
#include <string>
#include <utility>

#include "core/runtime/runtime.h"
#include "engine/pipeline/loop/result_loop.h"
#include "tests/support/common/two_workers.h"

namespace kavrel::test {

// A result recognised as English and translated into German.
inline pipeline::loop::ResultContext translated_context(std::string message_id, std::uint64_t timestamp_ms) {
  pipeline::loop::ResultContext c;
  c.timestamp_ms = timestamp_ms;
  c.message_id = std::move(message_id);
  c.language.detected = "en";
  c.language.source = "en";
  c.language.target = "de";
  c.language.translate = true;
  return c;
}

}  // namespace kavrel::test
