// One "mt.translate" round trip on loopback, and the engine's own share of it.
//
// The engine library is loaded the way the application loads it and driven
// through the C interface by the test host; the stand-in service runs in this
// process on 127.0.0.1. Outside the timed loop the engine is created, signed
// in, and "mt.init" has run; one translation is checked against the stand-in's
// answer and its request, as the service received it, is kept.
//
// Each iteration times, back to back on the calling thread:
//   invoke_us   the blocking "mt.translate" call (argument reading, the cloud
//               client's request and its hop onto the blocking pool, the HTTP
//               exchange, reading the answer, the reply document);
//   http_us     the same request (method, path, headers, body) sent by the
//               project's HTTP client straight from this thread;
// and reports engine_us = invoke_us - http_us, the share beyond the HTTP
// exchange (goal: under 1 ms). Interleaving the two keeps drift of the machine
// out of the difference. Both clients keep their connection alive between
// iterations. The engine logs at INFO per request and the host records those
// lines: that is measured as shipped. The iteration time is invoke_us.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "devcloud/translate_routes.h"
#include "network/http_client.h"
#include "bench/road/road_bench.h"

namespace {

using namespace kavrel;
namespace kt = kavrel::testing;
using Clock = std::chrono::steady_clock;

constexpr const char* kArgs = R"({"text":"gg wp, see you next round","source_lang":"en","target_lang":"ja"})";

using bench_road::fail;

struct RoundTrip {
  bench_road::SignedIn engine;
  std::optional<network::Client> http;
  network::Request replay;
};

bool hop_by_hop(const std::string& name) {
  for (const char* h : {"host", "content-length", "connection", "transfer-encoding", "expect"}) {
    if (http::header_name_equals(name, h)) return true;
  }
  return false;
}

RoundTrip& round_trip() {
  static RoundTrip* made = [] {
    auto* r = new RoundTrip{bench_road::signed_in_engine(), std::nullopt, {}};
    kt::TestHost& host = *r->engine.host;
    devcloud::Server& server = r->engine.cloud->server();
    if (auto init = host.invoke("mt.init"); init.status != KAVREL_SDK_OK) fail("mt.init refused");

    const auto first = host.invoke("mt.translate", kArgs);
    const std::string expected = devcloud::translate_routes::stand_in_translation("gg wp, see you next round", "ja");
    if (first.status != KAVREL_SDK_OK || !first.out || first.out->find(expected) == std::string::npos) {
      fail("mt.translate: " + first.out.value_or(first.last_error.value_or("no answer")));
    }

    std::optional<devcloud::Request> asked;
    for (const auto& q : server.requests()) {
      if (q.path == devcloud::translate_routes::kTranslatePath) asked = q;
    }
    if (!asked) fail("the service saw no translation request");
    r->replay.method = "POST";
    r->replay.url = r->engine.cloud->base_url() + asked->target;
    r->replay.body = asked->body;
    for (const auto& [name, value] : asked->headers) {
      if (!hop_by_hop(name)) r->replay.headers.emplace_back(name, value);
    }
    auto built = network::client_builder().no_proxy().build();
    if (!built) fail(built.error().message);
    r->http.emplace(std::move(*built));
    auto answer = r->http->send(r->replay);
    if (!answer || answer->status != 200) fail("the replayed request was not answered 200");
    return r;
  }();
  return *made;
}

void BM_MtTranslateRoundTrip(benchmark::State& state) {
  RoundTrip& r = round_trip();
  double invoke_s = 0;
  double http_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto reply = r.engine.host->invoke("mt.translate", kArgs);
    const auto t1 = Clock::now();
    const auto answer = r.http->send(r.replay);
    const auto t2 = Clock::now();
    if (reply.status != KAVREL_SDK_OK || !answer || answer->status != 200) {
      state.SkipWithError("a round trip failed");
      break;
    }
    const double invoke = std::chrono::duration<double>(t1 - t0).count();
    invoke_s += invoke;
    http_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(invoke);
  }
  r.engine.host->clear();  // what the host and the service recorded during this run
  r.engine.cloud->server().clear_requests();
  using benchmark::Counter;
  state.counters["invoke_us"] = Counter(invoke_s * 1e6, Counter::kAvgIterations);
  state.counters["http_us"] = Counter(http_s * 1e6, Counter::kAvgIterations);
  state.counters["engine_us"] = Counter((invoke_s - http_s) * 1e6, Counter::kAvgIterations);
}
BENCHMARK(BM_MtTranslateRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
