#include "client/config/write_back.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log/log.h"

namespace kavrel::config::write_back {
namespace {

struct Held {
  Holder holder;
  bool seen = false;
};

struct Registry {
  std::mutex lock;
  std::vector<std::shared_ptr<Held>> held;
  std::function<void(std::function<void()>)> runner;
  std::mutex pass_lock;  // one pass at a time
  std::atomic<bool> queued{false};
};

Registry& registry() {
  static Registry r;
  return r;
}

bool on_disk(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(file, ec));
}

}  // namespace

void hold(Holder holder) {
  auto held = std::make_shared<Held>();
  held->seen = on_disk(holder.file);
  held->holder = std::move(holder);
  auto& r = registry();
  std::lock_guard g(r.lock);
  r.held.push_back(std::move(held));
}

void set_runner(std::function<void(std::function<void()>)> run) {
  auto& r = registry();
  std::lock_guard g(r.lock);
  r.runner = std::move(run);
}

int restore() {
  auto& r = registry();
  std::vector<std::shared_ptr<Held>> held;
  {
    std::lock_guard g(r.lock);
    held = r.held;
  }
  std::lock_guard pass(r.pass_lock);
  int restored = 0;
  for (const auto& h : held) {
    if (on_disk(h->holder.file)) {
      h->seen = true;
      continue;
    }
    if (!h->seen || !h->holder.write) continue;
    if (h->holder.write()) {
      ++restored;
      KLOG_WARN("[CONFIG] {} was gone from the data folder; written back from what the application holds",
                h->holder.name);
    } else {
      KLOG_WARN("[CONFIG] {} was gone from the data folder and could not be written back", h->holder.name);
    }
  }
  return restored;
}

void written() { look(); }

void look() {
  auto& r = registry();
  std::function<void(std::function<void()>)> runner;
  {
    std::lock_guard g(r.lock);
    runner = r.runner;
  }
  if (!runner || r.queued.exchange(true)) return;
  runner([] {
    registry().queued.store(false);
    (void)restore();
  });
}

void reset() {
  auto& r = registry();
  std::lock_guard g(r.lock);
  r.held.clear();
  r.runner = {};
  r.queued.store(false);
}

}  // namespace kavrel::config::write_back
