// Scripted neighbours of the tier decision's tests: a resource store that
// records what it is asked and answers from a script, a sink that records
// host events, and a fixture that puts every process-wide input the decision
// reads into a known state (no llama.cpp run-time, no GPU, no cloud) with the
// tier hook's background work recorded instead of run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/endpoints/endpoints.h"
#include "core/runtime/runtime.h"
#include "engine/asr/cloud/cloud_audio.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/mode_selector.h"
#include "engine/asr/qwen/loader.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/host/event_sink.h"
#include "engine/models/roles.h"
#include "engine/resources/resource_manager.h"
#include "engine/session/settings_store.h"
#include "engine/session/tier/tier_context.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/gpu_probe.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::session::tier::test {

namespace fs = std::filesystem;
using resources::AcquireError;

// Polls `done` until it holds or a generous bound passes (the bound only stops a broken test
// from hanging; nothing is timed).
inline bool eventually(const std::function<bool()>& done) {
  // The steady clock keeps the 20 second bound unaffected by changes to the system time.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    // Looked at only after done() has failed, so done() runs at least once and a condition that
    // already holds returns without sleeping.
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The mutex covers the recorded calls and requests, not the scripts or the catalogue, so those are
// to be filled in before a task starts using the store.
class ScriptedResources final : public resources::ResourceManager {
 public:
  // Unscripted acquisitions fail as "not found in manifest"; unscripted background requests queue.
  std::map<std::string, std::expected<fs::path, AcquireError>> acquire_script;
  // The value says whether a download was queued: true for queued, false for not queued, an error
  // for a refused request.
  std::map<std::string, std::expected<bool, AcquireError>> background_script;

  // Records the id and the whole request before looking up the answer, so failed acquisitions can
  // be checked too, including their time limits and their ready predicate.
  boost::asio::awaitable<std::expected<fs::path, AcquireError>> acquire(resources::AcquireRequest request) override {
    record("acquire " + request.id);
    {
      // Locked in a block of its own; record() takes the same non-recursive mutex and so must stay
      // outside it.
      std::lock_guard lock(m_);
      requests_.push_back(request);
    }
    auto it = acquire_script.find(request.id);
    if (it == acquire_script.end())
      co_return std::unexpected(AcquireError{AcquireError::Kind::NotFoundInManifest, "no such resource"});
    // Returns a copy and leaves the script entry in place, so a repeated request gets the same
    // answer.
    co_return it->second;
  }
  // The id is taken by value because a coroutine keeps its parameters in its frame; a reference
  // could dangle by the time the body runs.
  boost::asio::awaitable<std::expected<bool, AcquireError>> acquire_in_background(std::string id) override {
    record("background " + id);
    auto it = background_script.find(id);
    co_return it == background_script.end() ? std::expected<bool, AcquireError>(true) : it->second;
  }
  boost::asio::awaitable<std::expected<resources::QueueOutcome, AcquireError>> queue_acquire(std::string id) override {
    record("queue " + id);
    co_return resources::QueueOutcome::Queued;
  }
  boost::asio::awaitable<std::optional<resources::ResourceState>> is_ready(std::string) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<bool> failed_size_check(std::string) override { co_return false; }
  std::optional<resources::ResourceRecord> get_resource(std::string_view) const override { return std::nullopt; }
  // A catalogue known to list exactly `listing` (unknown, as by default: the manager says nothing).
  bool catalogue_known() const override { return known_catalogue.has_value(); }
  // Also false for each id while no catalogue is set, so a false here means "not listed" only when
  // catalogue_known() is true.
  bool listed(std::string_view id) const override {
    return known_catalogue && std::ranges::find(*known_catalogue, id) != known_catalogue->end();
  }
  std::optional<std::vector<std::string>> known_catalogue;

  // Returns a copy made under the lock, so a test can compare it while runtime threads go on
  // recording.
  std::vector<std::string> calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }
  std::vector<resources::AcquireRequest> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(m_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex m_;
  std::vector<std::string> calls_;
  std::vector<resources::AcquireRequest> requests_;
};

class RecordingSink final : public host::EventSink {
 public:
  // Copies the name and serialises the payload at once, since the view and the reference need not
  // outlive the call.
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(m_);
    events_.emplace_back(std::string(name), payload.dump());
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(m_);
    return events_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Gives one id as both engine and model, which is enough for a test to pass it off as the local
// model or the cloud-audio one.
class FakeBackend final : public asr::qwen::QwenBackend {
 public:
  explicit FakeBackend(std::string id) : id_(std::move(id)) {}
  std::string engine_id() const override { return id_; }
  std::string model_id() const override { return id_; }

 private:
  std::string id_;
};

// Creates missing parent folders and replaces an existing file. The temporary stream closes at the
// end of its statement, so the file is complete when this returns.
inline void write_file(const fs::path& file, std::string_view text = "x") {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

class TierFixture : public ::testing::Test {
 public:
  void SetUp() override {
    namespace cloud = asr::cloud;
    namespace model_select = asr::qwen::model_select;
    auto dir = kavrel::testing::TempDir::create("kavrel-tier-");
    ASSERT_TRUE(dir.has_value());
    temp_.emplace(std::move(*dir));
    // All storage lies under this test's temporary folder, so model files written by one test are
    // not found by the next.
    dirs_ = storage::storage_dirs(std::optional<fs::path>(temp_->path() / "data"));
    model_select::set_storage_dirs(dirs_);
    cloud::notice::set_folder(temp_->path() / "notice");
    asr::qwen::loader::set_llama_runtime_dir(temp_->path() / "runtime");
    asr::qwen::loader::set_backend_loader({});
    cloud::set_route_settings({});
    cloud::set_speech_gateway(std::nullopt);
    // No speech gateway in the endpoint set either, until a test configures the cloud.
    ASSERT_EQ(host::set_endpoint_override(SdkEndpoints{host::endpoints().api_base, ""}), std::nullopt);
    cloud::set_recognizer_present(false);
    cloud::availability::forget_verdict();
    cloud::availability::record_route_verdict(cloud::availability::stream_route(), "/v1/stream-17b", std::nullopt);
    cloud::availability::record_route_verdict(cloud::availability::audio_route(), "/v1/audio-17b", std::nullopt);
    cloud::availability::set_check_starter({});
    // Not capable until a test says so: the GPU failed its validation run.
    cloud::availability::set_gpu_probe(kavrel::testing::failed_gpu());
    // The outer optional is set and the inner one is empty; a bare nullopt would leave the outer
    // one empty, which is a different value.
    cloud::availability::set_vram_info(std::optional<std::optional<cloud::availability::VramInfo>>(std::nullopt));
    cloud::audio::reset_for_tests();
    model_select::set_preference(model_select::Preference::Auto);
    model_select::set_large_refusal(std::nullopt);
    model_select::publish_choice(model_select::ModelChoice{}, false);
    model_select::clear_pin();
    // This flag and the next are process-wide, and tests in one binary share the process, so a
    // value left raised would carry over.
    large_download_started().store(false);
    decoder_fetch_in_flight().store(false);
    set_qwen_languages({});
    set_legacy_session_tier(false);
    asr::tier_hook::install({});
    // Work a previous test left counted (a notify whose job never ran) does not carry over.
    asr::tier_hook::add_tier_work(-asr::tier_hook::tier_work());
    // Reads busy_ at each query, so a test can change the answer at any time. It captures the
    // fixture, which is why TearDown has to remove it.
    asr::tier_hook::set_query_state([this] { return busy_.load(); });
    // Keeps the work without running it, so a test can count the decisions asked for without any
    // taking place. Locked because a decoder fetch thread can get here as well as the test thread.
    asr::tier_hook::set_spawner([this](std::function<void()> work) {
      std::lock_guard lock(spawned_lock_);
      spawned_.push_back(std::move(work));
    });
    runtime::RuntimeOptions options;
    options.name = "tier-test";
    options.worker_threads = 2;
    auto rt = runtime::Runtime::create(options);
    ASSERT_TRUE(rt.has_value());
    rt_ = std::move(*rt);

    Settings settings;
    // The two sources get different languages, so mixing them up would show.
    settings.languages.mic_language = "en";
    settings.languages.desktop_language = "de";
    // The context gets its own copies of these pointers: a test that later replaces resources_ or
    // sink_ must set the context's member too if the decision is to see the new one.
    context_.runtime = runtime_;
    context_.selector = selector_;
    context_.settings = std::make_shared<SettingsStore>(settings);
    context_.resources = resources_;
    context_.sink = sink_;
    // A raw pointer that does not own the runtime; it is valid only until TearDown resets rt_.
    context_.tasks = rt_.get();
  }

  void TearDown() override {
    // A decoder fetch thread of this test ends before the state it reads is reset.
    EXPECT_TRUE(eventually([] { return !decoder_fetch_in_flight().load(); }));
    // The spawner and the state query capture this fixture, so they are removed before it is
    // destroyed.
    asr::tier_hook::install({});
    asr::tier_hook::set_spawner({});
    asr::tier_hook::set_query_state({});
    host::set_endpoint_override(std::nullopt);
    // Members are destroyed in reverse order, so left to the destructor the runtime would outlive
    // the selector, store and sink its jobs may use. Resetting it here ends it first.
    rt_.reset();
  }

  // ---- Scripted machine states ----
  void runtime_present() { write_file(temp_->path() / "runtime" / "libllama.so"); }
  // Sets both the probe and the memory figures, since SetUp made both negative. The figures are in
  // bytes, 12 GiB being 12 x 1,073,741,824 = 12,884,901,888; the ull suffix matters because that
  // product does not fit a 32-bit int.
  void capable_gpu() {
    asr::cloud::availability::set_gpu_probe(kavrel::testing::gpu_with_vram(12 * (1ull << 30)));
    asr::cloud::availability::set_vram_info(std::optional<std::optional<asr::cloud::availability::VramInfo>>(
        asr::cloud::availability::VramInfo{12 * (1ull << 30), 10 * (1ull << 30)}));
  }
  // Replaces the empty pair from SetUp with two predicates that accept any language, unknown codes
  // included.
  void qwen_serves_every_language() {
    set_qwen_languages({[](std::string_view) { return true; }, [](std::string_view) { return true; }});
  }
  // Writes the decoder together with a slot.json holding an empty object, in the folder that the
  // slot resolves to under this test's storage. It needs dirs_, so it can only be called after
  // SetUp.
  void install_small_decoder() {
    const auto folder = storage::roles::resolve(dirs_, asr::qwen::QWEN3_ASR_0_6B.decoder_slot);
    write_file(*folder / "decoder.gguf");
    write_file(*folder / "slot.json", "{}");
  }
  // Undoes the two settings by which SetUp keeps the cloud out, the gateway and the recognizer.
  // The gateway is on the loopback interface, so no outside host is named.
  void cloud_configured() {
    asr::cloud::set_speech_gateway("http://127.0.0.1:9");
    asr::cloud::set_recognizer_present(true);
  }
  // Changes one field of the current settings, so a start preference set earlier by a test is
  // kept.
  void no_automatic_download() {
    auto s = asr::cloud::route_settings();
    s.auto_download = false;
    asr::cloud::set_route_settings(s);
  }
  // Edits a copy and then replaces the stored settings as a whole, so the snapshot returned by
  // current() is not changed in place.
  void settings_edit(const std::function<void(Settings&)>& edit) {
    Settings s = *context_.settings->current();
    edit(s);
    context_.settings->replace(s);
  }

  // The total since SetUp, as nothing removes entries. Locked because a fetch thread may be adding
  // one at the same time.
  std::size_t spawned_count() {
    std::lock_guard lock(spawned_lock_);
    return spawned_.size();
  }
  // Gives the names alone, in the order emitted and with repeats kept, for tests that care about
  // which events came and not what they carried.
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : sink_->events()) out.push_back(name);
    return out;
  }

  // Declared first and so destroyed last: the folder outlives the other members that may still
  // refer to files in it.
  std::optional<kavrel::testing::TempDir> temp_;
  storage::StorageDirs dirs_;
  std::atomic<bool> busy_{false};
  std::mutex spawned_lock_;
  std::vector<std::function<void()>> spawned_;
  std::unique_ptr<runtime::Runtime> rt_;
  // GoogleTest builds a new fixture for each test, so this state and the selector, store and sink
  // below start fresh every time, unlike the process-wide settings that SetUp has to reset.
  std::shared_ptr<asr::qwen::QwenRuntimeState> runtime_ = std::make_shared<asr::qwen::QwenRuntimeState>();
  std::shared_ptr<asr::AsrModeSelector> selector_ = std::make_shared<asr::AsrModeSelector>();
  std::shared_ptr<ScriptedResources> resources_ = std::make_shared<ScriptedResources>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  TierContext context_;
};

}  // namespace kavrel::session::tier::test
