/*
 * Provides the router that stands in when none is given, along with the default for improved
 * translations. It keeps no state, so one instance, made on first use, serves all callers.
 */
#include "engine/pipeline/translation/mt_router.h"

namespace kavrel::pipeline::translation {
namespace {

class UnavailableRouter final : public MtRouter {
 public:
  boost::asio::awaitable<std::expected<RouterAnswer, RouterError>> translate(RouterRequest,
                                                                            runtime::CancellationToken) override {
    // The refusal is returned as a value, not thrown; the client passes its text on as a Router
    // failure.
    co_return std::unexpected(RouterError{router_unavailable_text()});
  }
};

}  // namespace

boost::asio::awaitable<std::optional<ImprovedTranslation>> MtRouter::improved_translation(std::string,
                                                                                         std::string) {
  co_return std::nullopt;
}

std::string router_unavailable_text() {
  return "translation: the translation router is unavailable (none is installed in this engine)";
}

std::shared_ptr<MtRouter> unavailable_router() {
  static const auto router = std::make_shared<UnavailableRouter>();
  return router;
}

}  // namespace kavrel::pipeline::translation
