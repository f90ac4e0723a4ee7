#pragma once
// The domain handlers that the dispatcher routes to by name prefix. Each has
// the shape of ops::Handler.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json/op_reply.h"
#include "core/json/value_fwd.h"
#include "engine/ops/handlers/handler.h"

namespace kavrel::ops {

// "resource."
namespace resource {
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);
}  // namespace resource

// "asr."
namespace asr {
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);
}  // namespace asr

// "session."
namespace session {
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);
}  // namespace session

// "audio."
namespace audio {
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);
}  // namespace audio

// "ocr.auto."
namespace ocr_auto {
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);
}  // namespace ocr_auto

// "ocr." other than "ocr.auto."
namespace ocr {
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);
}  // namespace ocr

// "tts."
namespace tts {
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);
}  // namespace tts

// "voice."
namespace voice {
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);
}  // namespace voice

// "game." (the dispatcher maps the older "npc." names onto these)
namespace game {
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);
}  // namespace game

// "mt."
namespace mt {
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);
}  // namespace mt

// "hotword."
namespace hotword {
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);
}  // namespace hotword

// "auth." (the credential and the sign-in status)
namespace credentials {
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);
}  // namespace credentials

}  // namespace kavrel::ops
