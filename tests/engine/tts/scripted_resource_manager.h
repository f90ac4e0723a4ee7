#pragma once
// A resource manager whose queue_acquire answers as scripted and records the ids asked for.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/resources/resource_manager.h"

namespace kavrel::tts::test {

// Answers queue_acquire as scripted and records the ids asked for.
class ScriptedManager : public ::kavrel::resources::UnavailableResourceManager {
 public:
  explicit ScriptedManager(std::expected<::kavrel::resources::QueueOutcome, ::kavrel::resources::AcquireError> answer)
      : answer_(std::move(answer)) {}
  boost::asio::awaitable<std::expected<::kavrel::resources::QueueOutcome, ::kavrel::resources::AcquireError>>
  queue_acquire(std::string id) override {
    asked.push_back(std::move(id));
    co_return answer_;
  }
  std::vector<std::string> asked;

 private:
  std::expected<::kavrel::resources::QueueOutcome, ::kavrel::resources::AcquireError> answer_;
};

}  // namespace kavrel::tts::test
