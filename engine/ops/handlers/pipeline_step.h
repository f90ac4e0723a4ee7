#pragma once
// A step that operations run on the engine's translation pipeline.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace kavrel::engine {
class Engine;
}  // namespace kavrel::engine
namespace kavrel::pipeline {
class TranslationPipeline;
}  // namespace kavrel::pipeline

namespace kavrel::ops {

// Runs `step` on the engine's translation pipeline while holding the session's pipeline slot; the
// step is skipped when there is no engine, the engine has no session or its pipeline is of
// another kind.
boost::asio::awaitable<void> with_translation_pipeline(std::shared_ptr<engine::Engine> engine,
                                                       std::function<void(pipeline::TranslationPipeline&)> step);

}  // namespace kavrel::ops
