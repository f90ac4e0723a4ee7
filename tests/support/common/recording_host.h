#pragma once
// A host for engine seams under test: HostHooks whose event callback records
// every event and whose host-call function records every call (name, JSON
// arguments, byte payload) and answers with a scripted text, or not at all.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/host/host_hooks.h"

namespace kavrel::testing {

class RecordingHost {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  struct Call {
    std::string name;
    nlohmann::json args;
    std::vector<std::uint8_t> bytes;
  };

  RecordingHost() : hooks_(std::make_shared<host::HostHooks>(this, &on_event, nullptr)) {
    hooks_->set_host_call(&on_call);
  }
  ~RecordingHost() { hooks_->close(); }
  RecordingHost(const RecordingHost&) = delete;
  RecordingHost& operator=(const RecordingHost&) = delete;

  const std::shared_ptr<host::HostHooks>& hooks() const { return hooks_; }

  // The text every later call is answered with; none: the host handles the call without answering.
  void answer_with(std::optional<std::string> text) {
    std::lock_guard l(m_);
    answer_ = std::move(text);
  }
  std::vector<Event> events() const {
    std::lock_guard l(m_);
    return events_;
  }
  std::vector<Call> calls() const {
    std::lock_guard l(m_);
    return calls_;
  }

 private:
  static void on_event(void* user, const char* name, const char* payload) {
    auto* self = static_cast<RecordingHost*>(user);
    std::lock_guard l(self->m_);
    self->events_.push_back({name, nlohmann::json::parse(payload)});
  }
  static std::int32_t on_call(void* user, const char* name, const char* args, const std::uint8_t* bytes,
                              std::size_t len, std::uint64_t request, host::HostReplyFn reply) {
    auto* self = static_cast<RecordingHost*>(user);
    std::optional<std::string> answer;
    {
      std::lock_guard l(self->m_);
      self->calls_.push_back({name, nlohmann::json::parse(args),
                              bytes ? std::vector<std::uint8_t>(bytes, bytes + len) : std::vector<std::uint8_t>{}});
      answer = self->answer_;
    }
    if (answer) reply(request, answer->c_str(), nullptr, 0);
    return 0;
  }

  std::shared_ptr<host::HostHooks> hooks_;
  mutable std::mutex m_;
  std::optional<std::string> answer_;
  std::vector<Event> events_;
  std::vector<Call> calls_;
};

}  // namespace kavrel::testing
