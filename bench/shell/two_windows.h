#pragma once
// The world of the shell's benchmarks: a GTK host with two windows ("main" and
// "second") whose page runs one script. The registered benchmarks run on a
// thread of their own once both pages have sent the command "ready"; the other
// commands go to a handler, under the shared lock, and are answered with null.
// WebKit keeps its data and cache in a folder of the run's own, removed at the
// end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// Runs the benchmarks in a new host, which `*slot` points to meanwhile; returns
// the exit status. `on_command` is called with `world.lock` held.
inline int run_with_two_windows(platform::shell::Host** slot, const char* script, PageWorld& world,
                                std::function<void(const platform::shell::Invocation&)> on_command) {
  using namespace platform::shell;
  char folder[] = "/tmp/kavrel-bench-shell-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  const std::filesystem::path home = folder;
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  auto host = make_gtk_host();
  *slot = host.get();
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
  int ran = host->run(std::move(config));
  if (runner.joinable()) runner.join();
  *slot = nullptr;
  host.reset();
  // WebKit's processes may still be writing there while theirs end.
  for (int i = 0; i < 200; ++i) {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    if (!std::filesystem::exists(home, ignored)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ran != 0 ? ran : status;
}

}  // namespace kavrel::bench
