#include "engine/ops/handlers/handlers.h"

#include <nlohmann/json.hpp>

namespace kavrel::ops::ocr {

namespace {

// The screen OCR service is not part of this build yet: every operation of the
// domain answers not_ready, and never a stand-in result.
constexpr Domain kDomain{"ocr.", "ocr.auto.", "screen OCR"};

}  // namespace

boost::asio::awaitable<OpResult> handle(const json::Value& /*args*/, std::shared_ptr<engine::Engine> /*engine*/,
                                        std::string_view name) {
  co_return answer_not_built(kDomain, name);
}

}  // namespace kavrel::ops::ocr
