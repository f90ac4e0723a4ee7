// Blocking and asynchronous invocation through the real library, and faults
// inside a handler through the testing build.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/engine_host/engine_host.h"

namespace kavrel::testing {
namespace {

using nlohmann::json;

// Calls operations through the blocking and the asynchronous path and compares statuses, reply
// documents, last errors and events, mostly byte for byte. A blocking call returns its document
// and error at once, while an asynchronous one returns a status and delivers the result later as
// an "sdk-op-result" event carrying the caller's request number. The fixture derived from this one
// starts the testing library instead, whose "test." operations throw, fail or emit on demand. The
// last test polls the engine's resource status and holds it against /proc and the wall clock.
class Invoke : public EngineTest {};

TEST_F(Invoke, RepliesAndOperationErrors) {
  auto version = host->invoke("sdk.version");
  ASSERT_EQ(version.status, KAVREL_SDK_OK) << version.last_error.value_or("");
  // Compared byte for byte, so the reply has to be compact JSON. The version number is also
  // spelled out in the two asynchronous tests below and must change with them.
  EXPECT_EQ(version.out, "{\"version\":\"0.1.11\"}");
  EXPECT_EQ(version.last_error, std::nullopt);

  // Names are matched exactly: the leading space in " sdk.ops" makes it unknown. For {"b":1,"a":2}
  // the refusal names `a`, although `b` comes first in the text.
  const struct {
    const char* op;
    const char* args;
    KavrelSdkStatus status;
    const char* code;
    const char* message;
  } cases[] = {
      {"no.such.op", nullptr, KAVREL_SDK_UNKNOWN_OP, "unknown_op", "unknown operation 'no.such.op'"},
      {"dev.recording", nullptr, KAVREL_SDK_UNKNOWN_OP, "unknown_op", "unknown operation 'dev.recording'"},
      {" sdk.ops", nullptr, KAVREL_SDK_UNKNOWN_OP, "unknown_op", "unknown operation ' sdk.ops'"},
      {"sdk.version", "{\"b\":1,\"a\":2}", KAVREL_SDK_INVALID_ARGUMENT, "invalid_args",
       "unknown field `a`: this operation takes no arguments"},
      {"sdk.version", "[]", KAVREL_SDK_INVALID_ARGUMENT, "invalid_args",
       "arguments must be a JSON object, not an array"},
      {"sdk.version", "7", KAVREL_SDK_INVALID_ARGUMENT, "invalid_args", "arguments must be a JSON object, not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + (c.args ? c.args : ""));
    auto r = host->invoke(c.op, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.last_error, c.message);
    ASSERT_TRUE(r.out.has_value());
    // The error document: code then message, compact.
    EXPECT_EQ(*r.out, json({{"code", c.code}, {"message", c.message}}).dump());
    EXPECT_TRUE(r.out->starts_with("{\"code\":"));
  }
}

TEST_F(Invoke, AsyncResultsArriveOncePerRequestFromManyThreads) {
  constexpr int kThreads = 8, kPerThread = 25;
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the locals taken by reference
    // outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Gives each thread its own block of numbers: thread 3 with i = 5 sends 3006. Blocks stay
        // apart as long as kPerThread is at most 1000.
        std::uint64_t id = static_cast<std::uint64_t>(t) * 1000 + static_cast<std::uint64_t>(i) + 1;
        const char* op = (i % 5 == 0) ? "no.such.op" : "sdk.version";
        // An unknown operation is accepted here too; its error arrives in the event.
        if (sdk->invoke_async(host->engine(), op, nullptr, id) != KAVREL_SDK_OK) ++refused;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_TRUE(host->wait_for_events("sdk-op-result", kThreads * kPerThread));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing more may come
  auto events = host->events_named("sdk-op-result");
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::map<std::uint64_t, int> seen;
  for (const auto& e : events) {
    auto p = json::parse(e.payload);
    std::uint64_t id = p["request_id"];
    ++seen[id];
    // Undoes the numbering: for 3006, (3006 - 1) % 1000 is 5, a multiple of 5, so that call used
    // "no.such.op".
    bool unknown = ((id - 1) % 1000) % 5 == 0;
    if (unknown) {
      EXPECT_EQ(e.payload, json({{"error", {{"code", "unknown_op"}, {"message", "unknown operation 'no.such.op'"}}},
                                 {"ok", false},
                                 {"request_id", id}})
                               .dump());
    } else {
      EXPECT_EQ(e.payload, json({{"ok", true}, {"request_id", id}, {"value", {{"version", "0.1.11"}}}}).dump());
    }
  }
  // With 200 events in total, a count of one for each number seen means that 200 different
  // requests were answered.
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
}

TEST_F(Invoke, SameRequestNumberTwiceGivesTwoEventsAndZeroIsAllowed) {
  ASSERT_EQ(sdk->invoke_async(host->engine(), "sdk.version", nullptr, 0), KAVREL_SDK_OK);
  // Blank arguments count as none, just as a null pointer does.
  ASSERT_EQ(sdk->invoke_async(host->engine(), "sdk.version", "  ", 0), KAVREL_SDK_OK);
  EXPECT_EQ(sdk->last_error(), nullptr);
  ASSERT_TRUE(host->wait_for_events("sdk-op-result", 2));
  for (const auto& e : host->events_named("sdk-op-result"))
    EXPECT_EQ(e.payload, "{\"ok\":true,\"request_id\":0,\"value\":{\"version\":\"0.1.11\"}}");
}

class InvokeTesting : public Invoke {
 protected:
  void SetUp() override { start(testing_sdk()); }
};

TEST_F(InvokeTesting, AFaultInsideAHandlerIsStatusSevenAndTheEngineKeepsServing) {
  const struct {
    const char* op;
    // The prefix "panic: " and then the exception's text; a fault that brings no text gets the
    // word panic instead.
    const char* message;
  } faults[] = {{"test.throw", "panic: injected fault"}, {"test.throw_unknown", "panic: panic"}};
  for (const auto& f : faults) {
    SCOPED_TRACE(f.op);
    auto r = host->invoke(f.op);
    EXPECT_EQ(r.status, KAVREL_SDK_PANIC);
    // Unlike an operation error, a fault produces no document; its text is found in the last
    // error.
    EXPECT_EQ(r.out, std::nullopt);
    EXPECT_EQ(r.last_error, f.message);
    EXPECT_EQ(host->invoke("sdk.version").status, KAVREL_SDK_OK);
  }
  // The asynchronous path reports it as an engine error in the event.
  ASSERT_EQ(sdk->invoke_async(host->engine(), "test.throw", nullptr, 9), KAVREL_SDK_OK);
  ASSERT_EQ(sdk->invoke_async(host->engine(), "test.throw_unknown", nullptr, 10), KAVREL_SDK_OK);
  ASSERT_TRUE(host->wait_for_events("sdk-op-result", 2));
  // A set, because the two events may arrive in either order.
  std::set<std::string> payloads;
  for (const auto& e : host->events_named("sdk-op-result")) payloads.insert(e.payload);
  EXPECT_EQ(payloads, (std::set<std::string>{
                          "{\"error\":{\"code\":\"engine\",\"message\":\"panic: injected fault\"},\"ok\":false,"
                          "\"request_id\":9}",
                          "{\"error\":{\"code\":\"engine\",\"message\":\"panic: panic\"},\"ok\":false,"
                          "\"request_id\":10}"}));
  EXPECT_EQ(host->invoke("sdk.version").status, KAVREL_SDK_OK);
}

TEST_F(InvokeTesting, ErrorCodesMapToStatusesAndDetailComesLast) {
  const struct {
    const char* code;
    KavrelSdkStatus status;
  } codes[] = {{"unknown_op", KAVREL_SDK_UNKNOWN_OP},
               {"invalid_args", KAVREL_SDK_INVALID_ARGUMENT},
               {"not_ready", KAVREL_SDK_NOT_READY},
               {"engine", KAVREL_SDK_ENGINE}};
  for (const auto& c : codes) {
    SCOPED_TRACE(c.code);
    // The quote and the newline show the two forms of the text: raw in the last error, escaped in
    // the document.
    std::string args = json({{"code", c.code}, {"message", "it \"failed\"\nhere"}}).dump();
    auto r = host->invoke("test.fail", args.c_str());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.last_error, "it \"failed\"\nhere");
    EXPECT_EQ(r.out, std::string("{\"code\":\"") + c.code + "\",\"message\":\"it \\\"failed\\\"\\nhere\"}");
  }
  auto detailed = host->invoke("test.fail", R"({"code":"engine","message":"m","detail":{"z":1,"a":null}})");
  // Members inside detail come out sorted, yet detail itself follows message, so the top level has
  // a fixed order rather than an alphabetical one.
  EXPECT_EQ(detailed.out, R"({"code":"engine","message":"m","detail":{"a":null,"z":1}})");
}

TEST_F(InvokeTesting, NulBytesReachTheHostAsReplacementCharacters) {
  // In the last error of a failed call...
  auto r = host->invoke("test.fail", R"({"code":"engine","message":"a\u0000b"})");
  // A C string would end at the NUL and lose the b; U+FFFD, bytes EF BF BD, stands in its place.
  // The literal is split because b is a hex digit and would be read as part of \xBD.
  EXPECT_EQ(r.last_error, "a\xEF\xBF\xBD" "b");
  // ...and in event names (payloads are JSON text, where a NUL is always escaped).
  ASSERT_EQ(host->invoke("test.emit", R"({"name":"ev\u0000x","payload":{"t":"a\u0000b"}})").status, KAVREL_SDK_OK);
  auto events = host->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "ev\xEF\xBF\xBDx");
  EXPECT_EQ(events[0].payload, R"({"t":"a\u0000b"})");
}

// "MemTotal:  16303924 kB" of /proc/meminfo, in kB.
std::uint64_t meminfo_kb(const std::string& field) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  std::uint64_t kb = 0;
  std::string unit;
  // Expects name, number and unit on a line. Counters without a unit would shift the reading, but
  // the two fields asked for stand ahead of them.
  while (in >> name >> kb >> unit)
    if (name == field + ":") return kb;
  return 0;
}

// The engine samples the machine's load from its creation on: the resource
// status carries the figures of /proc, and a newer sample follows the first.
TEST_F(Invoke, ResourceStatusAnswersTheMachinesFiguresAsTheyAreSampled) {
  const auto status = [this] {
    auto r = host->invoke("runtime.resource_status");
    EXPECT_EQ(r.status, KAVREL_SDK_OK) << r.last_error.value_or("");
    return json::parse(r.out.value_or("{}"));
  };
  // Polls every 50 ms for up to a minute and returns the last reading even when the condition was
  // not met, so callers have to check it again.
  const auto wait_for = [&](auto done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    json s = status();
    while (!done(s) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      s = status();
    }
    return s;
  };
  // A timestamp of 0 means that nothing has been sampled yet.
  const json first = wait_for([](const json& s) { return s["timestamp"].get<std::uint64_t>() != 0; });
  const std::uint64_t total_kb = meminfo_kb("MemTotal");
  // Example: 16303924 kB in total with 8000000 kB available is 8303924 / 1024 = 8109 MB in use.
  const std::uint64_t used_mb = (total_kb - meminfo_kb("MemAvailable")) / 1024;
  ASSERT_NE(first["timestamp"].get<std::uint64_t>(), 0u) << first.dump();
  EXPECT_EQ(first["memoryTotalMb"].get<std::uint64_t>(), total_kb / 1024);
  // Memory in use moves with the other programs of the machine: within 10 %.
  const double used = first["memoryUsedMb"].get<double>();
  EXPECT_GT(used, 0.0);
  // The margin is a tenth of the total, not of the used memory: with 15921 MB in total, 1592 MB
  // either way.
  EXPECT_NEAR(used, static_cast<double>(used_mb), 0.1 * static_cast<double>(total_kb / 1024)) << first.dump();
  const double cpu = first["cpuUtilization"].get<double>();
  EXPECT_GE(cpu, 0.0);
  EXPECT_LE(cpu, 100.0);
  EXPECT_TRUE(first["gpuName"].is_null());
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_LE(first["timestamp"].get<std::uint64_t>(), now_ms);
  EXPECT_GT(first["timestamp"].get<std::uint64_t>(), now_ms - 60'000);

  const json next = wait_for([&](const json& s) { return s["timestamp"] != first["timestamp"]; });
  EXPECT_GT(next["timestamp"].get<std::uint64_t>(), first["timestamp"].get<std::uint64_t>()) << "sampled again";
  // Leaves half a second below the two-second interval for timing jitter.
  EXPECT_GE(next["timestamp"].get<std::uint64_t>() - first["timestamp"].get<std::uint64_t>(), 1'500u)
      << "about two seconds apart";
}

}  // namespace
}  // namespace kavrel::testing
