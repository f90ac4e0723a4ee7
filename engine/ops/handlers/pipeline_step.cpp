/*
 * Lets an operation act on the translation pipeline without handling the session's slot itself:
 * the step is wrapped for the general pipeline type, handed to the session, and the coroutine ends
 * once the session's with_pipeline has.
 */
#include "engine/ops/handlers/pipeline_step.h"

#include <utility>

#include "engine/engine.h"
#include "engine/pipeline/core/translation_pipeline.h"
#include "engine/session/controller.h"

namespace kavrel::ops {

boost::asio::awaitable<void> with_translation_pipeline(std::shared_ptr<engine::Engine> engine,
                                                       std::function<void(pipeline::TranslationPipeline&)> step) {
  if (!engine || !engine->session()) co_return;
  std::function<void(pipeline::Pipeline&)> on_slot = [step = std::move(step)](pipeline::Pipeline& p) {
    // Another pipeline kind gives null, and the caller gets no error.
    if (auto* translation = dynamic_cast<pipeline::TranslationPipeline*>(&p)) step(*translation);
  };
  auto held = engine->session()->with_pipeline(std::move(on_slot));
  co_await std::move(held);
}

}  // namespace kavrel::ops
