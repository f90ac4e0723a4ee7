#pragma once
// The domain handlers that the dispatcher routes to by name prefix. Each has
// the shape of ops::Handler.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json/op_reply.h"
#include "core/json/value_fwd.h"
#include "engine/ops/handlers/handler.h"

namespace kavrel::records {
struct EngineSettings;
}
namespace kavrel::session {
class SettingsStore;
}
namespace kavrel::host {
class EventSink;
}
namespace kavrel::game {
struct GamingServices;
struct GamingContext;
}  // namespace kavrel::game

namespace kavrel::ops {

// "asr."
namespace asr {
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);
}  // namespace asr

// "session."
namespace session {
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);
// The settings snapshot {"languages": {...}, "models": {...}} of a settings record.
json::Value settings_snapshot(const kavrel::records::EngineSettings& settings);
// The reply of "session.start", "session.preload", "session.set_languages",
// "session.enabled_languages", "session.set_enabled_languages" and
// "session.set_conversation_mode" with "settings" (the store's current record) added when it is
// null or an object without one; every other reply unchanged.
json::Value attach_settings(std::string_view name, json::Value reply, const kavrel::session::SettingsStore& store);
}  // namespace session

// "audio."
namespace audio {
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);
}  // namespace audio

// "mt."
namespace mt {
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);
}  // namespace mt

// "game." (the dispatcher maps the "npc." names onto it)
namespace gaming {
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);
// Gaming mode's status to the host: "npc-state" {"kind": "status", ...} and
// "gaming-mode-state-changed"; nothing without a sink.
void publish_npc_state(const std::shared_ptr<::kavrel::host::EventSink>& sink, const ::kavrel::game::GamingServices* services,
                       ::kavrel::game::GamingContext& context);
}  // namespace gaming

// "auth." (the credential and the sign-in status)
namespace credentials {
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);
}  // namespace credentials

}  // namespace kavrel::ops
