// The host-fed start over a recognition engine without models and a scripted
// recognizer: the models it chooses, the settings it applies, the session's
// gate and its closing on every failure.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "engine/host/host_hooks.h"
#include "engine/host/time_source.h"
#include "engine/pipeline/core/host_fed_start.h"
#include "engine/pipeline/records/record_service.h"

namespace kavrel::pipeline {
namespace {

class NamesSink final : public host::EventSink {
 public:
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(m_);
    names_.emplace_back(name);
    payloads_.push_back(payload);
  }
  // The payloads of the events named `name`.
  std::vector<json::Value> named(std::string_view name) const {
    std::lock_guard lock(m_);
    std::vector<json::Value> out;
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == name) out.push_back(payloads_[i]);
    return out;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(m_);
    return names_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> names_;
  std::vector<json::Value> payloads_;
};

// Recognizes one final on the microphone's first chunk.
class OneFinal final : public pipeline::intake::RouterRecognizer {
 public:
  std::expected<std::optional<pipeline::intake::RecognizerResult>, std::string> process_chunk(std::uint32_t stream,
                                                                                  std::span<const float>) override {
    if (stream != 0 || said_.exchange(true)) return std::optional<pipeline::intake::RecognizerResult>{};
    pipeline::intake::RecognizerResult r;
    r.text = "hello there";
    r.is_final = true;
    return std::optional(std::move(r));
  }
  std::optional<pipeline::intake::RecognizerResult> finalize_stream(std::uint32_t) override { return std::nullopt; }
  void reset_stream(std::uint32_t) override {}
  std::optional<pipeline::intake::RecognizerStatus> stream_status(std::uint32_t) const override { return std::nullopt; }

 private:
  std::atomic<bool> said_{false};
};

// Waits (without sleeping) until `done` holds.
bool comes_true(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

class SilentRecognizer final : public pipeline::intake::RouterRecognizer {
 public:
  std::expected<std::optional<pipeline::intake::RecognizerResult>, std::string> process_chunk(std::uint32_t,
                                                                                  std::span<const float>) override {
    return std::optional<pipeline::intake::RecognizerResult>{};
  }
  std::optional<pipeline::intake::RecognizerResult> finalize_stream(std::uint32_t) override { return std::nullopt; }
  void reset_stream(std::uint32_t) override {}
  std::optional<pipeline::intake::RecognizerStatus> stream_status(std::uint32_t) const override { return std::nullopt; }
};

asr::engine::PipelineAsrEngine::Config engine_without_models() {
  asr::engine::PipelineAsrEngine::Config c;
  c.models.resolve = [](std::string_view) { return std::optional<asr::SherpaModelConfig>{}; };
  c.models.available = [] { return std::vector<asr::SherpaModelConfig>{}; };
  return c;
}

struct HostFedSetup {
  std::shared_ptr<runtime::Runtime> rt{runtime::Runtime::create().value().release()};
  std::shared_ptr<NamesSink> host = std::make_shared<NamesSink>();

  HostFedServices services() const {
    HostFedServices s;
    s.pipeline.runtime = rt;
    s.pipeline.asr_engine_config = &engine_without_models;
    s.pipeline.time = std::make_shared<host::ManualTime>(0);
    s.host = host;
    s.recognizer = [](const std::shared_ptr<LockedAsrEngine>& engine) -> std::shared_ptr<pipeline::intake::RouterRecognizer> {
      return engine ? std::make_shared<SilentRecognizer>() : nullptr;
    };
    return s;
  }
  host_fed::StartResult start(HostFedServices s, host_fed::SessionConfig c) {
    auto r = rt->block_on(start_host_fed(std::move(s), std::move(c)));
    EXPECT_TRUE(r);
    return std::move(*r);
  }
};

TEST(HeadlessStart, ModelsFromTheSettingsTheDesktopLanguageOrTheDefaults) {
  struct Case {
    const char* desktop;
    std::optional<std::string> asr, mt;
    std::string want_asr, want_mt;
  };
  const Case cases[] = {
      {"ja", std::nullopt, std::nullopt, "sherpa/zipformer_ja_int8", "madlad400-int4-awq"},
      {"xx", std::nullopt, "madlad-x", "sherpa/streaming_zipformer_en_int8", "madlad-x"},
      {"ja", "sherpa/custom", std::nullopt, "sherpa/custom", "madlad400-int4-awq"},
  };
  HostFedSetup f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_asr);
    auto settings = host_fed::session_config("en", "en", c.desktop);
    settings.asr_model_id = c.asr;
    settings.mt_model_id = c.mt;
    auto started = f.start(f.services(), settings);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->asr_model_id, c.want_asr);
    EXPECT_EQ(started->mt_model_id, c.want_mt);
    ASSERT_TRUE(started->buffers && started->buffers->mic && started->buffers->desktop);
    EXPECT_FALSE(started->gate->is_closed());
    ASSERT_TRUE(started->pipeline->stop());
  }
}

TEST(HeadlessStart, TheEngineSwitchIsWrittenOnlyWhenTheSettingsCarryIt) {
  const std::pair<std::optional<bool>, std::uint8_t> cases[] = {{std::nullopt, 7}, {false, 1}, {true, 2}};
  HostFedSetup f;
  for (const auto& [given, want] : cases) {
    auto s = f.services();
    s.engine_switch = std::make_shared<std::atomic<std::uint8_t>>(7);
    auto settings = host_fed::session_config("en", "en", "en");
    settings.engine_switch = given;
    auto started = f.start(s, settings);
    ASSERT_TRUE(started);
    EXPECT_EQ(s.engine_switch->load(), want);
    ASSERT_TRUE(started->pipeline->stop());
  }
}

TEST(HeadlessStart, EventsPassTheSessionGateUntilItIsClosed) {
  HostFedSetup f;
  auto started = f.start(f.services(), host_fed::session_config("en", "en", "en"));
  ASSERT_TRUE(started);
  EXPECT_FALSE(f.host->names().empty());  // init's status rows
  started->gate->close();
  const auto before = f.host->names().size();
  ASSERT_TRUE(started->pipeline->stop());  // its finalize markers stay behind the closed gate
  EXPECT_EQ(f.host->names().size(), before);

  // An engine without a host is no failure: the pipeline starts and emits nowhere.
  auto s = f.services();
  s.host = nullptr;
  auto silent = f.start(std::move(s), host_fed::session_config("en", "en", "en"));
  ASSERT_TRUE(silent);
  ASSERT_TRUE(silent->pipeline->stop());
  EXPECT_EQ(f.host->names().size(), before);
}

// Without a translation service in the build the pipeline holds the router that
// refuses: the utterance is shown untranslated, with one "mt-asr-only" notice.
TEST(HeadlessStart, WithoutTranslationResultsAreShownUntranslatedWithOneNotice) {
  HostFedSetup f;
  auto s = f.services();
  s.pipeline.make_router = nullptr;
  s.recognizer = [](const std::shared_ptr<LockedAsrEngine>&) { return std::make_shared<OneFinal>(); };
  auto started = f.start(std::move(s), host_fed::session_config("en", "en", "ja"));
  ASSERT_TRUE(started);
  started->buffers->mic->lock().push_samples(std::vector<float>(pipeline::intake::kRouterChunk, 0.2F));

  const auto final_shown = [&] {
    for (const auto& e : f.host->named("translation-result"))
      if (e.at("message").at("isFinal") == true) return true;
    return false;
  };
  ASSERT_TRUE(comes_true(final_shown));
  const auto shown = f.host->named("translation-result").back().at("message");
  EXPECT_EQ(shown.at("originalText"), "hello there");
  EXPECT_EQ(shown.at("translatedText"), "");
  int notices = 0;
  for (const auto& n : f.host->named("system-notification")) notices += n.at("id") == "mt-asr-only" ? 1 : 0;
  EXPECT_EQ(notices, 1);
  ASSERT_TRUE(started->pipeline->stop());
}

// The session's utterance records are built by the service the engine gives
// it, over the session's gated sink: one record per utterance while the gate
// is open, none once it is closed.
TEST(HeadlessStart, UtteranceRecordsLeaveThroughTheSessionGate) {
  HostFedSetup f;
  auto s = f.services();
  s.pipeline.make_router = nullptr;
  s.recognizer = [](const std::shared_ptr<LockedAsrEngine>&) { return std::make_shared<OneFinal>(); };
  std::shared_ptr<host::HostHooks> seen_gate;
  s.records = [&](std::shared_ptr<host::EventSink> gated, std::shared_ptr<host::HostHooks> gate) {
    seen_gate = gate;
    records::ServicePorts ports;
    ports.runtime = f.rt.get();
    ports.events = std::move(gated);
    ports.settings = [] { return records::Settings{records::Level::Public, 0, 15000}; };
    return std::make_shared<records::RecordService>(std::move(ports));
  };
  auto started = f.start(std::move(s), host_fed::session_config("en", "en", "ja"));
  ASSERT_TRUE(started);
  EXPECT_EQ(seen_gate, started->gate);
  started->buffers->mic->lock().push_samples(std::vector<float>(pipeline::intake::kRouterChunk, 0.2F));
  ASSERT_TRUE(comes_true([&] { return !f.host->named("utterance-record").empty(); }));
  const auto record = f.host->named("utterance-record").front();
  EXPECT_EQ(record.dump().find("hello there") != std::string::npos, true) << record.dump();

  started->gate->close();
  ASSERT_TRUE(started->pipeline->stop());  // the stop's markers would make records, behind the closed gate
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.host->named("utterance-record").size(), 1U);
}

TEST(HeadlessStart, EachFailureReportsItsError) {
  struct Case {
    const char* what;
    void (*spoil)(HostFedServices&);
    std::string error;
  };
  const Case cases[] = {
      {"no recognition engine", [](HostFedServices& s) { s.pipeline.asr_engine_config = nullptr; },
       "the translation pipeline is not installed in this engine"},
      {"no recognizer over the engine", [](HostFedServices& s) { s.recognizer = [](const auto&) {
         return std::shared_ptr<pipeline::intake::RouterRecognizer>{}; }; },
       "Pipeline not initialized"},
      {"the engine's own recognizer without a model", [](HostFedServices& s) { s.recognizer = nullptr; },
       "Speech-recognition model not available: whisper_large_v3_turbo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostFedSetup f;
    auto s = f.services();
    c.spoil(s);
    auto r = f.rt->block_on(start_host_fed(std::move(s), host_fed::session_config("en", "en", "en")));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().text(), c.error);
  }
}

}  // namespace
}  // namespace kavrel::pipeline
