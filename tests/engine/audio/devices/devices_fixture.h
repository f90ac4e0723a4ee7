// Small helpers of the device tests: a scripted host with named devices, the
// capture's name rule as the tests see it, and a sink that records events.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/audio/devices/device_reconcile.h"
#include "engine/host/event_sink.h"
#include "platform/audio/fake_host.h"

namespace kavrel::audio::devices::devtest {

namespace pa = platform::audio;

struct RecordedEvent {
  std::string name;
  json::Value payload;
};

class RecordingSink final : public host::EventSink {
 public:
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard g(m_);
    events_.push_back({std::string(name), payload});
  }
  std::vector<RecordedEvent> events() const {
    std::lock_guard g(m_);
    return events_;
  }
  std::vector<RecordedEvent> named(std::string_view name) const {
    std::vector<RecordedEvent> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard g(m_);
    events_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<RecordedEvent> events_;
};

inline pa::FakeDeviceSpec input(std::string id, std::string name, pa::SampleFormat format = pa::SampleFormat::F32,
                                std::uint32_t rate = 1000) {
  pa::FakeDeviceSpec s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.input = true;
  s.configs = {pa::ConfigRange{1, rate, rate, format}};
  s.default_config = pa::StreamConfig{1, rate, format, std::nullopt};
  return s;
}

inline pa::FakeDeviceSpec output(std::string id, std::string name) {
  auto s = input(std::move(id), std::move(name));
  s.input = false;
  return s;
}

// The name rule as the capture code states it, reduced to what the tests need.
inline std::string test_kind(std::string_view name) {
  if (name.starts_with("Monitor of ")) return "monitor";
  if (name == pa::kCableName) return "kavrel_cable";
  if (name.find("Cable") != std::string_view::npos) return "virtual_cable";
  return "physical";
}

inline DeviceView view_of(const std::shared_ptr<pa::FakeHost>& host) { return DeviceView{host, test_kind}; }

}  // namespace kavrel::audio::devices::devtest
