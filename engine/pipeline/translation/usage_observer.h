#pragma once
// The engine-wide usage observer: told of each translation whose usage the
// translation router did not report itself. Installed once per process; until
// then (and in builds without one) a do-nothing observer.

#include <cstdint>
#include <memory>

namespace kavrel::pipeline::translation {

class UsageObserver {
 public:
  virtual ~UsageObserver() = default;
  // `requests` translations whose answers counted `count` (the router's
  // figure); the translation client passes 0 for `extra`.
  virtual void translation_usage(std::uint64_t requests, std::uint64_t count, std::uint64_t extra) = 0;
};

// The installed observer, or the do-nothing one. Never null.
std::shared_ptr<UsageObserver> usage_observer();

// Installs the process's observer; only the first call takes effect. Returns
// whether this call installed it.
bool install_usage_observer(std::shared_ptr<UsageObserver> observer);

}  // namespace kavrel::pipeline::translation
