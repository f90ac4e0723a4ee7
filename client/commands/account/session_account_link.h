#pragma once
// The engine's cloud translation session follows the account: it is linked
// once a sign-in (or the restore of a stored one) is in place and unlinked
// when the user signs out. Neither step can fail its caller: a refusal of the
// engine costs one warning line and the account flow goes on.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace kavrel::client::engine_client {
class EngineOps;
}

namespace kavrel::commands::mt {

// "mt.account_connect" with {}; the reply is dropped. An engine error is
// logged: "[MT] WebSocket account connect failed: {e}". A null engine is
// logged the same way.
boost::asio::awaitable<void> connect_account(std::shared_ptr<client::engine_client::EngineOps> engine);
// "mt.account_disconnect" with {}; likewise with
// "[MT] WebSocket account disconnect failed: {e}".
boost::asio::awaitable<void> disconnect_account(std::shared_ptr<client::engine_client::EngineOps> engine);

}  // namespace kavrel::commands::mt
