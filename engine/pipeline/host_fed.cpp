#include "engine/pipeline/host_fed.h"

#include <mutex>
#include <utility>

namespace kavrel::host_fed {

namespace {

boost::asio::awaitable<StartResult> start_not_installed(std::shared_ptr<engine::Engine>, SessionConfig) {
  co_return std::unexpected(pipeline::PipelineError::not_available());
}

struct StarterSlot {
  std::mutex m;
  Starter starter;
  Starter built;
};

StarterSlot& slot() {
  static auto* s = new StarterSlot();
  return *s;
}

}  // namespace

SessionConfig session_config(std::string native, std::string mic, std::string desktop) {
  SessionConfig c;
  c.native = std::move(native);
  c.mic = std::move(mic);
  c.desktop = std::move(desktop);
  return c;
}

SessionConfig with_profile(SessionConfig config, std::string_view profile) {
  config.profile = std::string(profile);
  return config;
}

std::string default_model(const SessionConfig& config) {
  if (config.asr_model_id) return *config.asr_model_id;
  return std::string(kFallbackAsrModel);
}

Starter install_starter(Starter starter) {
  std::lock_guard lock(slot().m);
  return std::exchange(slot().starter, std::move(starter));
}

void set_build_starter(Starter starter) {
  std::lock_guard lock(slot().m);
  slot().built = std::move(starter);
}

boost::asio::awaitable<StartResult> start(std::shared_ptr<engine::Engine> engine, SessionConfig config) {
  // A copy of the starter lives in this frame for the whole start, so a starter
  // that is a capturing lambda coroutine keeps its captures.
  Starter starter;
  {
    std::lock_guard lock(slot().m);
    starter = slot().starter ? slot().starter : slot().built;
  }
  if (!starter) starter = &start_not_installed;
  auto work = starter(std::move(engine), std::move(config));
  StartResult result = co_await std::move(work);
  co_return result;
}

}  // namespace kavrel::host_fed
