#pragma once
// A small runtime for tests: two workers under `name`.

#include <memory>
#include <string>
#include <utility>

#include "core/runtime/runtime.h"

namespace kavrel::test {

inline std::unique_ptr<runtime::Runtime> two_workers(std::string name) {
  runtime::RuntimeOptions options;
  options.name = std::move(name);
  options.worker_threads = 2;
  return std::move(*runtime::Runtime::create(std::move(options)));
}

}  // namespace kavrel::test
