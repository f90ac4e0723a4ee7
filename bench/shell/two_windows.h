#pragma once
// The world of the shell's benchmarks: a GTK host with two windows ("main" and
// "second") whose page runs one script. The registered benchmarks run on a
// thread of their own once both pages have sent the command "ready"; the other
// commands go to a handler, under the shared lock, and are answered with null.
// Needs a display: without one the program starts itself again on a virtual
// display.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/shell/gtk_host.h"
#include "tests/platform/shell/on_display.h"

namespace kavrel::bench {

struct PageWorld {
  std::mutex lock;
  std::condition_variable changed;  // notified after every command
  int ready = 0;
};

// Runs the benchmarks in `host`; returns the exit status. `on_command` is
// called with `world.lock` held.
inline int run_with_two_windows(platform::shell::Host& host, const char* script, PageWorld& world,
                                std::function<void(const platform::shell::Invocation&)> on_command) {
  using namespace platform::shell;
  static const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="/bench.js"></script></head><body>bench</body></html>)";
  HostConfig config;
  for (const char* label : {"main", "second"}) {
    WindowSpec spec;
    spec.label = label;
    spec.url = "index.html";
    spec.size = {400, 300};
    config.windows.push_back(spec);
  }
  config.assets = [script](std::string_view path) -> std::optional<AssetResponse> {
    std::string policy = "default-src 'self'; script-src 'self'";
    if (path == "/bench.js") return AssetResponse{script, "text/javascript", policy};
    return AssetResponse{kPage, "text/html", policy};
  };
  config.on_command = [&world, on_command = std::move(on_command)](Invocation call) {
    {
      std::lock_guard g(world.lock);
      if (call.name == "ready") {
        ++world.ready;
      } else {
        on_command(call);
      }
    }
    world.changed.notify_all();
    call.reply.resolve("null");
  };
  int status = 1;
  std::thread runner;
  config.setup = [&](Host& h) {
    runner = std::thread([&h, &status, &world] {
      {
        std::unique_lock g(world.lock);
        if (!world.changed.wait_for(g, std::chrono::seconds(60), [&] { return world.ready >= 2; })) {
          std::fprintf(stderr, "the bench pages did not load\n");
          h.exit(1);
          return;
        }
      }
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      status = 0;
      h.exit(0);
    });
  };
  int ran = host.run(std::move(config));
  if (runner.joinable()) runner.join();
  return ran != 0 ? ran : status;
}

}  // namespace kavrel::bench
