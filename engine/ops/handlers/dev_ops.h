#pragma once
// The bodies of the development operations, compiled into development builds
// only (KAVREL_DEV_OPS). engine/ops/handlers/dev.h is the handler the
// dispatcher calls; this is what it runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json/op_reply.h"
#include "core/json/value_fwd.h"
#include "platform/paths/paths.h"

namespace kavrel::engine {
class Engine;
}  // namespace kavrel::engine

namespace kavrel::ops::dev {

struct Ports {
  // Where the recordings and the user data folder are looked for.
  std::function<platform::PathEnv()> env;
  // Milliseconds since the Unix epoch, the time stamp of a mock message.
  std::function<std::uint64_t()> wall_ms;
  // The mock translator's pause before it answers.
  std::chrono::milliseconds mock_delay{50};
};

// The process's environment, the system clock and the 50 ms pause.
Ports default_ports();

// Runs one "dev." operation; any other name fails with unknown_op.
boost::asio::awaitable<OpResult> run(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                     std::string_view name, const Ports& ports);

// One sample sentence of the mock messages: its text, language code and
// stream ("microphone" or "desktop").
struct SampleSentence {
  std::string_view text;
  std::string_view language;
  std::string_view stream;
};

// The sample sentences, grouped by language and flattened in their fixed order.
std::span<const SampleSentence> sample_sentences() noexcept;

// "_common", or 1 to 64 lower-case ASCII letters, digits and "_" starting with a letter or digit.
bool is_game_registry_id(std::string_view id) noexcept;
// 2 or 3 ASCII letters, optionally "-" and 2 to 8 ASCII letters or digits.
bool is_language_tag(std::string_view tag) noexcept;

}  // namespace kavrel::ops::dev
