#pragma once
// The hotword operations ("hotword." and their public "vocabulary." aliases):
// the engine's hotword manager (initialised once into the engine's slot), its
// statistics, re-reads and runtime hotwords, and the user's own vocabulary.
// The handler keeps nothing: every effect lands in the manager.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json/op_reply.h"
#include "core/json/value_fwd.h"

namespace kavrel::engine {
class Engine;
}

namespace kavrel::ops::hotword {

// Where "hotword.export" may write: `path` resolved (an absent file by its resolved parent),
// inside the hotwords folder or one of `allowed_dirs` by whole components, else invalid_args.
std::expected<std::filesystem::path, OpError> check_export_path(std::string_view path,
                                                               const std::filesystem::path& hotwords_dir,
                                                               const std::vector<std::string>& allowed_dirs);

// Answers one "hotword." operation; any other name is unknown_op.
boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name);

}  // namespace kavrel::ops::hotword
