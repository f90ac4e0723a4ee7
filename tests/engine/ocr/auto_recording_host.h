#pragma once
// Recording stand-ins for the host of the automatic screen OCR: an OCR host
// that answers from a script and keeps every call, and an event sink that
// keeps every event and lets a test wait for one.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/host/event_sink.h"
#include "engine/host/ocr_host.h"

namespace kavrel::auto_ocr::testing {

class RecordingOcrHost final : public host::OcrHost {
 public:
  std::optional<std::string> save_refusal;
  std::optional<std::string> prepare_refusal;
  std::vector<ops::OcrMonitor> displays;
  std::optional<std::string> theirs;  // the other players' language; set before a run starts

  std::vector<records::ScreenRect> exclusions() override { return {}; }
  std::vector<ops::OcrMonitor> monitors() override {
    note("monitors");
    return displays;
  }
  std::vector<std::string> user_languages() override { return {}; }
  std::optional<std::string> their_language() override { return theirs; }
  std::optional<std::string> save_app_output_config(const ops::AutoOcrConfig&, const ops::OcrMonitor& monitor) override {
    note("save_app_output_config " + monitor.name);
    return save_refusal;
  }
  std::optional<std::string> prepare_output(const host::OutputPlan& plan) override {
    std::lock_guard lock(m_);
    calls_.push_back("prepare_output");
    plans_.push_back(plan);
    return prepare_refusal;
  }
  host::FrameInterest frame_interest(const std::string&) override { return {}; }
  void session_report(const host::OcrSessionReport& report) override {
    std::lock_guard lock(m_);
    static constexpr const char* kKinds[] = {"started", "display", "translated", "usage_refresh_due", "ended"};
    calls_.push_back(kKinds[report.kind.index()]);
    reports_.push_back(report);
  }
  void frame(host::OcrFrameReport report) override {
    std::lock_guard lock(m_);
    calls_.push_back("frame");
    frames_.push_back(report.observation ? *report.observation : nlohmann::json());
  }
  // The observation documents of the reported frames.
  std::vector<nlohmann::json> frames() const {
    std::lock_guard lock(m_);
    return frames_;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }
  std::vector<host::OutputPlan> plans() const {
    std::lock_guard lock(m_);
    return plans_;
  }
  std::vector<host::OcrSessionReport> reports() const {
    std::lock_guard lock(m_);
    return reports_;
  }
  void clear() {
    std::lock_guard lock(m_);
    calls_.clear();
    plans_.clear();
    reports_.clear();
    frames_.clear();
    save_refusal.reset();
    prepare_refusal.reset();
    displays.clear();
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(m_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex m_;
  std::vector<std::string> calls_;
  std::vector<host::OutputPlan> plans_;
  std::vector<host::OcrSessionReport> reports_;
  std::vector<nlohmann::json> frames_;
};

struct Event {
  std::string name;
  nlohmann::json payload;
};

class EventRecorder final : public host::EventSink {
 public:
  void emit(std::string_view name, const nlohmann::json& payload) override {
    {
      std::lock_guard lock(m_);
      events_.push_back({std::string(name), payload});
    }
    cv_.notify_all();
  }
  std::vector<Event> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  // The events named `name`, in order.
  std::vector<nlohmann::json> named(std::string_view name) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  // Waits until `count` events named `name` have come; false when they do not come at all.
  bool wait_for(std::string_view name, std::size_t count) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      std::size_t n = 0;
      for (const auto& e : events_) n += e.name == name;
      return n >= count;
    });
  }
  void clear() {
    std::lock_guard lock(m_);
    events_.clear();
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace kavrel::auto_ocr::testing
