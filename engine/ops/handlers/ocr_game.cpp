/*
 * Builds the source that tells the automatic screen OCR which translation domain fits right now.
 * The returned function keeps weak handles to the gaming context, the gaming services and the
 * session, and each call starts a coroutine that looks at them afresh, so a change of game shows
 * at the next call. The game id and the host's own domain text are gathered first, and domain_for
 * then settles the result from both.
 */
#include "engine/ops/handlers/ocr_game.h"

#include <mutex>
#include <shared_mutex>

#include "engine/engine.h"
#include "engine/game/detection_service.h"
#include "engine/game/game_domain.h"
#include "engine/game/game_wiring.h"
#include "engine/game/gaming_mode.h"
#include "engine/game/gaming_services.h"
#include "engine/session/controller.h"

namespace kavrel::ops::ocr_game {

namespace {

boost::asio::awaitable<std::optional<::kavrel::mt::TranslationDomain>> domain_now(
    std::weak_ptr<::kavrel::game::GamingContext> weak_context, std::weak_ptr<::kavrel::game::GamingServices> weak_gaming,
    std::weak_ptr<::kavrel::session::SessionController> weak_session) {
  auto context = weak_context.lock();
  if (!context) co_return std::nullopt;
  std::shared_ptr<::kavrel::game::detection::GameDetectionService> service;
  {
    // Only the pointer is copied under detection_lock; status() runs after the lock is released,
    // and the copy keeps the service alive meanwhile.
    std::lock_guard guard(context->detection_lock);
    service = context->detection;
  }
  std::optional<std::string> game_id;
  if (service) {
    // The detection's view wins while it exists, even when it follows no game.
    if (const auto status = service->status(); status.current) game_id = status.current->game_id;
  } else if (auto gaming = weak_gaming.lock(); gaming && gaming->gaming) {
    std::shared_lock r(gaming->gaming->state_lock());
    game_id = gaming->gaming->current_game_id();
  }
  std::optional<std::string> host_domain;
  if (auto controller = weak_session.lock()) host_domain = controller->host_domain();
  auto domain = ::kavrel::game::domain_for(host_domain, game_id);
  if (!domain) co_return std::nullopt;
  co_return ::kavrel::mt::TranslationDomain{std::move(domain->category), std::move(domain->context)};
}

}  // namespace

DomainSource translation_domain(const std::shared_ptr<engine::Engine>& engine) {
  return [context = std::weak_ptr<::kavrel::game::GamingContext>(engine->gaming_context()),
          gaming = std::weak_ptr<::kavrel::game::GamingServices>(engine->gaming()),
          session = std::weak_ptr<::kavrel::session::SessionController>(engine->session())] {
    return domain_now(context, gaming, session);
  };
}

}  // namespace kavrel::ops::ocr_game
