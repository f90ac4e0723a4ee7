// The patcher a finalize marker starts: the translations of a closed
// message's shown segments arrive later, in segment order, as final results
// under the old message id; once the pipeline stops, nothing more is sent.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <condition_variable>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/channel.h"
#include "core/runtime/runtime.h"
#include "engine/host/event_sink.h"
#include "engine/pipeline/core/run_extras.h"

namespace kavrel::pipeline {
namespace {

using namespace std::chrono_literals;
using Outcome = std::expected<std::string, std::string>;

class Kept final : public host::EventSink {
 public:
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(m);
    if (name == "translation-result") list.push_back(payload["message"]);
    cv.notify_all();
  }
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return list.size() >= n; });
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<json::Value> list;
};

boost::asio::awaitable<Outcome> await_outcome(runtime::Receiver<Outcome> rx) {
  auto got = co_await rx.recv();
  co_return got ? std::move(*got) : Outcome(std::unexpect, "closed");
}

struct Rig {
  std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::create());
  std::shared_ptr<Kept> sink = std::make_shared<Kept>();
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  std::vector<runtime::UnboundedSender<Outcome>> senders;

  stages::HandedOffSegment segment(std::string text, std::uint32_t n) {
    auto [tx, rx] = runtime::unbounded_channel<Outcome>();
    senders.push_back(tx);
    return {std::move(text), n, rt->spawn([rx = std::move(rx)]() mutable { return await_outcome(std::move(rx)); })};
  }
  stages::PatcherJob job(std::uint32_t stream) {
    stages::PatcherJob j;
    j.message_id = "stream-2-1700";
    j.source_language = "auto";
    j.target_language = "de";
    j.stream = stream;
    j.stopped = stopped;
    j.host = sink;
    j.segments.push_back(segment("Good game.", 0));
    j.segments.push_back(segment("Well played.", 1));
    j.segments.push_back(segment("Again?", 2));
    return j;
  }
};

TEST(FinalizePatcher, DeliversLateTranslationsInOrderUnderTheOldId) {
  Rig rig;
  auto start = finalize_patcher(rig.rt.get(), [] { return std::uint64_t{1'700'000'000'999}; });
  start(rig.job(2));
  // Later segments finish first; a failed one is skipped.
  ASSERT_TRUE(rig.senders[2].send(Outcome("Nochmal?")));
  ASSERT_TRUE(rig.senders[1].send(Outcome(std::unexpect, "MT error: timed out")));
  ASSERT_TRUE(rig.senders[0].send(Outcome("Gutes Spiel.")));
  ASSERT_TRUE(rig.sink->wait_for_count(2));
  std::lock_guard lock(rig.sink->m);
  ASSERT_EQ(rig.sink->list.size(), 2U);
  const json::Value& first = rig.sink->list[0];
  EXPECT_EQ(first["id"], "stream-2-1700-seg-0");
  EXPECT_EQ(first["utteranceId"], "stream-2-1700");
  EXPECT_EQ(first["originalText"], "Good game.");
  EXPECT_EQ(first["translatedText"], "Gutes Spiel.");
  EXPECT_EQ(first["source"], "desktop") << "every stream but the microphone is desktop audio";
  EXPECT_EQ(first["originalLanguage"], "auto");
  EXPECT_EQ(first["targetLanguage"], "de");
  EXPECT_EQ(first["isFinal"], true);
  EXPECT_EQ(rig.sink->list[1]["id"], "stream-2-1700-seg-2");
}

TEST(FinalizePatcher, NothingIsSentOnceThePipelineStopped) {
  Rig rig;
  auto start = finalize_patcher(rig.rt.get(), {});
  start(rig.job(0));
  ASSERT_TRUE(rig.senders[0].send(Outcome("Gutes Spiel.")));
  ASSERT_TRUE(rig.sink->wait_for_count(1));
  rig.stopped->store(true);
  ASSERT_TRUE(rig.senders[1].send(Outcome("Gut gespielt.")));
  ASSERT_TRUE(rig.senders[2].send(Outcome("Nochmal?")));
  // The patcher ends at the first translation after the stop and lets go of the sink.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (rig.sink.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(rig.sink.use_count(), 1);
  std::lock_guard lock(rig.sink->m);
  ASSERT_EQ(rig.sink->list.size(), 1U);
  EXPECT_EQ(rig.sink->list[0]["source"], "microphone");
}

// The run's result context sees every patched final (here: the desktop
// mismatch rule, which asks it for each final desktop message).
class CountingContext final : public ResultContext {
 public:
  std::optional<MismatchVerdict> desktop_verdict(const TranslatedMessage& message) override {
    seen.fetch_add(message.is_final ? 1 : 0);
    return std::nullopt;
  }
  std::atomic<int> seen{0};
};

TEST(FinalizePatcher, PatchedFinalsPassTheRunsResultContext) {
  Rig rig;
  auto context = std::make_shared<CountingContext>();
  auto start = finalize_patcher(rig.rt.get(), {}, context);
  start(rig.job(1));
  ASSERT_TRUE(rig.senders[0].send(Outcome("Gutes Spiel.")));
  ASSERT_TRUE(rig.senders[1].send(Outcome("Gut gespielt.")));
  ASSERT_TRUE(rig.senders[2].send(Outcome("Nochmal?")));
  ASSERT_TRUE(rig.sink->wait_for_count(3));
  EXPECT_EQ(context->seen.load(), 3);
}

TEST(FinalizePatcher, WithoutARuntimeThereIsNoPatcher) { EXPECT_FALSE(finalize_patcher(nullptr, {})); }

}  // namespace
}  // namespace kavrel::pipeline
