#pragma once
// The game context of the automatic screen OCR: the translation domain its chat lines are
// translated with follows the game being played, as gaming mode knows it.

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "engine/mt/cloud_port.h"

namespace kavrel::engine {
class Engine;
}

namespace kavrel::ops::ocr_game {

using DomainSource = std::function<boost::asio::awaitable<std::optional<::kavrel::mt::TranslationDomain>>()>;

// The domain of the game played now: the game the engine's own detection follows while it
// exists (also when it follows none), else the game gaming mode holds; the host's own domain
// text wins over the game's. Holds the engine weakly: once it is gone, no domain.
DomainSource translation_domain(const std::shared_ptr<engine::Engine>& engine);

}  // namespace kavrel::ops::ocr_game
