// One settings push as a command makes it, against the real engine library:
// the snapshot taken under the settings' read lock, the engine operation sent
// through the engine client's asynchronous invoke, and its reply back through
// the engine's result event (goal: under 2 ms per push).
//
// BM_ApplyRecognitionLanguages: "session.apply_recognition_languages".
// BM_RefreshBiasing: "asr.refresh_biasing" (the vocabulary and dictionary commands).
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "client/app_state/app_state.h"
#include "client/commands/dispatch/engine_context.h"
#include "client/commands/translation/settings_snapshot.h"
#include "client/engine_binding/sdk.h"
#include "client/engine_client/engine_client.h"
#include "tests/client/engine_client/fakes.h"

namespace {

namespace eb = kavrel::engine_binding;
namespace ec = kavrel::client::engine_client;
namespace ss = kavrel::commands::settings_snapshot;

struct Engine {
  std::optional<eb::Sdk> sdk;
  std::unique_ptr<ec::testing::FakeSeams> seams;
  std::shared_ptr<ec::EngineClient> client;
  ss::Context context;
};

Engine& engine() {
  static Engine* e = [] {
    auto* out = new Engine;
    auto sdk = eb::Sdk::load_from(KAVREL_SDK_LIBRARY);
    if (!sdk) return out;
    out->sdk.emplace(std::move(*sdk));
    out->seams = std::make_unique<ec::testing::FakeSeams>();
    ec::ClientOptions options;
    options.sdk = &*out->sdk;
    auto created = ec::EngineClient::create(eb::EngineOptions{}, {}, out->seams->seams, std::move(options));
    if (!created) return out;
    out->client = *created;
    auto ctx = std::make_shared<kavrel::commands::engine::EngineCommandContext>();
    ctx->state = std::make_shared<kavrel::client::AppState>();
    ctx->engine = out->client;
    out->context = ctx;
    return out;
  }();
  return *e;
}

template <class Push>
void run_pushes(benchmark::State& state, Push push) {
  Engine& e = engine();
  if (!e.client) {
    state.SkipWithError("the engine library could not be loaded or created");
    return;
  }
  auto& rt = *e.seams->runtime;
  (void)rt.block_on(push(e.context));  // warm
  for (auto _ : state) {
    auto done = rt.block_on(push(e.context));
    benchmark::DoNotOptimize(done);
  }
  if (!ss::failed_pushes().empty()) state.SkipWithError("the engine refused the push");
}

void BM_ApplyRecognitionLanguages(benchmark::State& state) {
  run_pushes(state, [](ss::Context c) { return ss::apply_recognition_languages(std::move(c)); });
}
BENCHMARK(BM_ApplyRecognitionLanguages)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RefreshBiasing(benchmark::State& state) {
  run_pushes(state, [](ss::Context c) { return ss::refresh_qwen_biasing(std::move(c), "user vocabulary word added"); });
}
BENCHMARK(BM_RefreshBiasing)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
